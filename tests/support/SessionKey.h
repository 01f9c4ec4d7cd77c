#pragma once
// The process's data protection key, as after the key exchange with the
// agent: PKCS #12 passwords and other secrets are held sealed with it.
// Include before the helpers that pull in <sys/mount.h> (its BLOCK_SIZE).
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CInstanceSmartPtr.h"

class SessionKey {
public:
    // False when the manager or its key could not be made.
    bool Make()
    {
        CSingletonObfuscationMgr* keys = nullptr;
        if (CSingletonObfuscationMgr::createSingletonInstance(keys) != 0)
            return false;
        m_keys.AttachInstance(keys);
        unsigned keyRef = 0;
        return keys->GenerateSymmetricKey(keyRef) == 0;
    }
    CSingletonObfuscationMgr* operator->() { return m_keys.get(); }

private:
    CInstanceSmartPtr<CSingletonObfuscationMgr> m_keys;
};
