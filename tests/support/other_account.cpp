/*
 * Lets tests run as root act as an unprivileged account, by a command prefix for child processes,
 * a change of folder ownership, or a scoped switch of this process's effective ids. Without root
 * the last three do nothing or return an empty prefix.
 */
#include "tests/support/other_account.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace testing_support {

bool CanRunAsOtherAccount() {
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) return true;
    if (std::getenv("CI") != nullptr) {
        ADD_FAILURE() << "CI is set, but this test cannot run velk as another account (it needs root and setpriv)";
    }
    return false;
}

std::vector<std::string> AsOtherAccount() {
    if (::geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherAccount), "--regid=" + std::to_string(kOtherGroup),
            "--clear-groups"};
}

void GiveToOtherAccount(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherGroup), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lchown changes a symbolic link itself, not its target, which may lie outside the folder.
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherAccount, kOtherGroup), 0) << entry.path();
    }
}

ActingAsOtherAccount::ActingAsOtherAccount() {
    if (::geteuid() != 0) return;
    // The group first: once the user is not root, the group may not change.
    EXPECT_EQ(::setegid(kOtherGroup), 0);
    EXPECT_EQ(::seteuid(kOtherAccount), 0);
    switched_ = true;
}

ActingAsOtherAccount::~ActingAsOtherAccount() {
    if (!switched_) return;
    // The user goes back first, as it takes root to restore the group.
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
}

}  // namespace testing_support
