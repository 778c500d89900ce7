// Model: one decoder instance per call, owned by a RAII holder on the caller's stack.
#include "platform/assets/brotli_decode.hpp"

#include <brotli/decode.h>

namespace platform::assets {

namespace {

class BrotliDecoder {
public:
    BrotliDecoder() : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) { }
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

    // The decoder keeps the output in its own window; each pass moves what it has into `output`, which starts at the
    // compressed size and grows as needed. Appending instead of resizing spares zero-filling memory about to be
    // overwritten, and fresh pages are what a request costs most.
    std::vector<std::uint8_t> output;
    output.reserve(compressed.size());
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();

    for (;;) {
        std::size_t available_out = 0;
        const BrotliDecoderResult result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        while (BrotliDecoderHasMoreOutput(decoder.get())) {
            std::size_t size = 0;
            const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &size);
            output.insert(output.end(), chunk, chunk + size);
        }
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0)
                return std::nullopt;
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

} // namespace platform::assets
