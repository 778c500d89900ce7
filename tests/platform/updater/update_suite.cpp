/*
 * Makes the suite-wide fixtures once per suite: proxies are cleared first, then one shared
 * temporary directory receives the test certificates and two minisign keys, and all of it is
 * deleted after the suite's last test.
 */
#include "update_suite.hpp"

#include <cstdlib>

namespace updater_test {

TempDir* UpdateSuite::s_shared = nullptr;
TestCertificates UpdateSuite::s_certificates;
MinisignKey UpdateSuite::s_key;
MinisignKey UpdateSuite::s_other_key;

void UpdateSuite::SetUpTestSuite()
{
    clear_proxy_environment();
    s_shared = new TempDir();
    s_certificates = make_test_certificates(s_shared->path());
    s_key = make_minisign_key(s_shared->path(), "release");
    s_other_key = make_minisign_key(s_shared->path(), "other");
}

void UpdateSuite::TearDownTestSuite()
{
    delete s_shared;
    s_shared = nullptr;
}

void clear_proxy_environment()
{
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        ::unsetenv(name);
}

platform::semver::SemanticVersion version(const std::string& text)
{
    auto parsed = platform::semver::parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    // An unparsable text records a test failure but still returns a default-constructed version,
    // so the test goes on.
    return parsed.value_or(platform::semver::SemanticVersion {});
}

}
