// A program of its own: its first action is to call every handle function,
// before any handle exists in the process and before the registry is made.
#include <gtest/gtest.h>

#include "QxSerialCtrl.h"
#include "api/registry.h"
#include "core_helpers.h"

using namespace qxtest;

namespace {

// Takes the process through the registry's states in turn: none, empty, one handle, one free
// entry. In each state ExpectEveryHandleRefused calls the handle functions with a null and a
// made-up handle. The sequence is one test because a registry stays once it is made, so a handle
// created earlier in the process would break the first assertion.
bool RegistryExists() {
    qx::LockGuard guard(qx::RegistryLock());
    return qx::CurrentRegistry() != nullptr;
}

void ExpectEveryHandleRefused(const char* when) {
    int somewhere = 0;
    for (const HandleFunction& f : HandleFunctions()) {
        for (QX_SERIAL_HANDLE h : {static_cast<QX_SERIAL_HANDLE>(nullptr), static_cast<QX_SERIAL_HANDLE>(&somewhere)}) {
            SCOPED_TRACE(std::string(when) + ": " + f.name + (h == nullptr ? ", null" : ", made up"));
            EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, f.call(h));
        }
    }
}

}  // namespace

TEST(BeforeFirstCreate, EveryHandleIsRefusedAndTheRegistryIsMadeByTheFirstCreate) {
    ASSERT_FALSE(RegistryExists());
    ExpectEveryHandleRefused("no registry");
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_CreateHandle(nullptr));
    EXPECT_FALSE(RegistryExists()) << "refusals make no registry";

    int marker = 0;
    QX_SERIAL_HANDLE h = &marker;
    {
        // With no allocation allowed the registry itself fails. With one allowed below, the
        // registry is made and the handle's record fails, which gives a different status. Both
        // leave h pointing at marker.
        AllocationBudget none(0);
        EXPECT_EQ(QX_SERIAL_E_NO_RESOURCE, QX_SERIAL_CreateHandle(&h)) << "the registry cannot be made";
    }
    EXPECT_EQ(&marker, h);
    EXPECT_FALSE(RegistryExists());
    {
        AllocationBudget registryOnly(1);
        EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_CreateHandle(&h)) << "the record cannot be made";
    }
    EXPECT_EQ(&marker, h);
    EXPECT_TRUE(RegistryExists()) << "tried again, and kept";
    EXPECT_TRUE(RegistryEntries().empty());
    ExpectEveryHandleRefused("empty registry");

    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    EXPECT_NE(&marker, h);
    EXPECT_EQ(1u, RegistryEntries().size());
    ExpectEveryHandleRefused("one handle");
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    ExpectEveryHandleRefused("one free entry");
}
