// Model: one decoder instance per call, owned by a RAII holder on the caller's stack.
#include "platform/assets/brotli_decode.hpp"

#include <brotli/decode.h>

namespace platform::assets {

namespace {

class BrotliDecoder {
public:
    BrotliDecoder()
        : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
    }
    ~BrotliDecoder()
    {
        if (m_state != nullptr)
            BrotliDecoderDestroyInstance(m_state);
    }
    BrotliDecoder(const BrotliDecoder&) = delete;
    BrotliDecoder& operator=(const BrotliDecoder&) = delete;

    [[nodiscard]] BrotliDecoderState* get() const { return m_state; }

private:
    BrotliDecoderState* m_state;
};

} // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> compressed)
{
    BrotliDecoder decoder;
    if (decoder.get() == nullptr)
        return std::nullopt;

    // The output starts at the compressed size and doubles whenever the decoder asks for room.
    std::vector<std::uint8_t> output(compressed.size() < 64 ? 64 : compressed.size());
    std::size_t written = 0;
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();

    for (;;) {
        std::uint8_t* next_out = output.data() + written;
        std::size_t available_out = output.size() - written;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = output.size() - available_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0)
                return std::nullopt;
            output.resize(written);
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            output.resize(output.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

} // namespace platform::assets
