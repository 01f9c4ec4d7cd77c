/*
 * Answers queries about network state from a dictionary that is fixed when the session is created.
 * SCDynamicStoreCreate obtains that dictionary from CopyState, and the key list and value calls
 * read it without asking the system again. Contents set by a test, when there are any, take the
 * place of the system's state and are shared by all threads under one lock. Failures are recorded
 * per thread for SCError.
 */
#include "platform/SCDynamicStore.h"

#include <regex.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/CFRuntime.h"
#include "platform/NetworkStateLinux.h"

// Takes over the caller's reference to state rather than adding one, and gives it up when the
// session is destroyed.
struct HvxSCDynamicStore : HvxCFObject {
    explicit HvxSCDynamicStore(CFDictionaryRef state) : HvxCFObject(SCDynamicStoreGetTypeID()), snapshot(state) {}
    ~HvxSCDynamicStore() override { CFRelease(snapshot); }

    CFDictionaryRef snapshot;
};

namespace {

// Successful calls do not reset this, so it means something only right after a call has failed.
thread_local int t_lastError = kSCStatusOK;

int Fail(int status)
{
    t_lastError = status;
    return status;
}

const HvxSCDynamicStore* StoreOf(SCDynamicStoreRef store)
{
    return HvxCFCast<HvxSCDynamicStore>(store, SCDynamicStoreGetTypeID());
}

std::mutex& ContentsLock()
{
    static std::mutex lock;
    return lock;
}
CFDictionaryRef& TestContents()
{
    static CFDictionaryRef contents = nullptr;
    return contents;
}

// The caller owns the result. The retain happens under the lock, so a concurrent change of the
// test contents cannot release the dictionary between the check and the retain. The system is read
// after the lock is dropped.
CFDictionaryRef CopyState()
{
    {
        std::lock_guard<std::mutex> guard(ContentsLock());
        if (TestContents() != nullptr)
            return static_cast<CFDictionaryRef>(CFRetain(TestContents()));
    }
    return HvxNetworkStateCopy();
}

// Frees a compiled expression when it goes.
struct CompiledPattern {
    regex_t expression{};
    // Set only after regcomp succeeds, because regfree must not be given an expression that failed
    // to compile.
    bool compiled = false;
    ~CompiledPattern()
    {
        if (compiled)
            regfree(&expression);
    }
};

} // namespace

CFTypeID SCDynamicStoreGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef name, SCDynamicStoreCallBack,
                                       SCDynamicStoreContext*)
{
    if (name == nullptr) {
        Fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    return new HvxSCDynamicStore(CopyState());
}

CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern)
{
    const HvxSCDynamicStore* session = StoreOf(store);
    if (session == nullptr || pattern == nullptr) {
        Fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    CompiledPattern matcher;
    // The group keeps the anchors around every alternative: "a|b" becomes "^(a|b)$", while "^a|b$"
    // would also match "ax".
    const std::string whole = "^(" + HvxCFStringText(pattern) + ")$";
    if (regcomp(&matcher.expression, whole.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        Fail(kSCStatusFailed);
        return nullptr;
    }
    matcher.compiled = true;
    const CFIndex count = CFDictionaryGetCount(session->snapshot);
    // These pointers are borrowed from the snapshot, which the session keeps alive; the result
    // array retains the ones appended to it.
    std::vector<const void*> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(session->snapshot, keys.data(), nullptr);
    CFMutableArrayRef matching = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const void* key : keys) {
        const std::string& text = HvxCFStringText(static_cast<CFStringRef>(key));
        if (regexec(&matcher.expression, text.c_str(), 0, nullptr, 0) == 0)
            CFArrayAppendValue(matching, key);
    }
    // When no key matches, the result is an empty array, not null, and the caller releases it.
    return matching;
}

CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key)
{
    const HvxSCDynamicStore* session = StoreOf(store);
    if (session == nullptr || key == nullptr) {
        Fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    const void* value = CFDictionaryGetValue(session->snapshot, key);
    if (value == nullptr) {
        Fail(kSCStatusNoKey);
        return nullptr;
    }
    return CFRetain(value);
}

CFStringRef SCDynamicStoreKeyCreateNetworkGlobalEntity(CFAllocatorRef, CFStringRef domain, CFStringRef entity)
{
    if (domain == nullptr || entity == nullptr) {
        Fail(kSCStatusInvalidArgument);
        return nullptr;
    }
    const std::string key = HvxCFStringText(domain) + "/Network/Global/" + HvxCFStringText(entity);
    return CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
}

int SCError() { return t_lastError; }

#ifdef HVX_TEST_HOOKS
void HvxSCDynamicStoreSetContentsForTesting(CFDictionaryRef contents)
{
    std::lock_guard<std::mutex> guard(ContentsLock());
    // Retaining the new contents before releasing the old keeps the dictionary alive when the same
    // one is set again.
    if (contents != nullptr)
        CFRetain(contents);
    if (TestContents() != nullptr)
        CFRelease(TestContents());
    TestContents() = contents;
}
#endif
