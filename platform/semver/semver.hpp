// Semantic versions (semver.org 2.0.0): parsing, precedence and formatting.
//
// Model: plain values, no shared state; every function is safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-", and after "+"; empty when absent.
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Accepts exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading "v", no surrounding blanks, no leading zeros in numbers.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence as semver defines it: build metadata is ignored, a pre-release sorts before its release.
[[nodiscard]] std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

[[nodiscard]] std::string format_semantic_version(const SemanticVersion& version);

}
