// The part of an update test fixture that a test program makes once: keys and certificates come from the real tools
// and take a while, so every suite shares them.
#pragma once

#include "platform/semver/semver.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace updater_test {

// Before the first test of a suite: a proxy-free environment, a directory, a certificate authority with a certificate
// for 127.0.0.1, the release key and a second key that no release is signed with. Removed after its last test.
class UpdateSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TempDir* s_shared;
    static TestCertificates s_certificates;
    static MinisignKey s_key;
    static MinisignKey s_other_key;
};

// A proxy from the environment would take loopback requests elsewhere.
void clear_proxy_environment();

// `text` as a version; fails the test when it is not one.
platform::semver::SemanticVersion version(const std::string& text);

}
