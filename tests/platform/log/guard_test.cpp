/*
 * Checks that guarded runs a body, passes its result through when it returns, and turns an
 * escaping exception into one Error record under the given target plus the fallback value. The
 * capture backend collects records, so each case compares the exact list left behind. Both the
 * value-returning form and the form without a result are held to the same records. A second test
 * shows that a subject given as a callable is only built when something failed.
 */
#include "platform/log/guard.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using platform::log::CapturedRecord;
using platform::log::guarded;
using platform::log::Level;
using platform::log::Target;

namespace {

constexpr Target LOG { "guard_test" };

// A case's body, the value guarded must return with a fallback of -1, and the records it must
// leave; an empty list means a clean run logs nothing.
struct Case {
    const char* name;
    std::function<int()> body;
    int result;
    std::vector<CapturedRecord> records;
};

}

TEST(Guard, TurnsAnEscapingExceptionIntoOneErrorAndTheFallback)
{
    platform::log::install_capture();
    const Case cases[] = {
        { "returns", [] { return 7; }, 7, {} },
        { "std::exception", []() -> int { throw std::runtime_error("disk full"); }, -1,
            { { Level::Error, "guard_test", "Saving failed: disk full" } } },
        { "anything else", []() -> int { throw 42; }, -1,
            { { Level::Error, "guard_test", "Saving failed with an unknown exception" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each call so the comparison sees only this call's records.
        platform::log::clear_captured_records();
        // The message is the subject plus the failure: "Saving" and what() "disk full" give
        // "Saving failed: disk full", while throwing 42 gives "Saving failed with an unknown
        // exception".
        EXPECT_EQ(guarded(LOG, "Saving", c.body, -1), c.result);
        EXPECT_EQ(platform::log::captured_records(), c.records);

        platform::log::clear_captured_records();
        bool ran = false;
        // This form takes no fallback; `ran` shows the body was entered even in the cases where it
        // throws.
        guarded(LOG, "Saving", [&] {
            ran = true;
            (void)c.body();
        });
        EXPECT_TRUE(ran);
        EXPECT_EQ(platform::log::captured_records(), c.records) << "the form without a result logs alike";
    }
}

TEST(Guard, NamesItsSubjectOnlyWhenSomethingFailed)
{
    platform::log::install_capture();
    platform::log::clear_captured_records();
    int named = 0;
    // A callable subject; `named` counts how many times it was evaluated.
    auto what = [&] {
        ++named;
        return std::string("Menu click on quit");
    };
    // A clean run must not evaluate the subject, so `named` stays 0.
    guarded(LOG, what, [] {});
    EXPECT_EQ(named, 0);
    guarded(LOG, what, [] { throw std::logic_error("no handler"); });
    EXPECT_EQ(named, 1);
    EXPECT_EQ(platform::log::captured_records(),
        (std::vector<CapturedRecord> { { Level::Error, "guard_test", "Menu click on quit failed: no handler" } }));
}
