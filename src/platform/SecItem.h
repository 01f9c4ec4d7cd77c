#pragma once
// Security stand-in: item queries.
#include "platform/CFDictionary.h"
#include "platform/CFNumber.h"
#include "platform/SecBase.h"

// Query keys and values.
#define kSecClass CFSTR("class")
#define kSecClassIdentity CFSTR("idnt")
#define kSecClassCertificate CFSTR("cert")
#define kSecReturnRef CFSTR("r_Ref")
#define kSecMatchLimit CFSTR("m_Limit")
#define kSecMatchLimitOne CFSTR("m_LimitOne")
#define kSecMatchLimitAll CFSTR("m_LimitAll")
#define kSecMatchSearchList CFSTR("m_SearchList")
#define kSecAttrAccessGroup CFSTR("agrp")
#define kSecAttrAccessGroupToken CFSTR("token")

// Finds identities or certificates (kSecClass) and returns references
// (kSecReturnRef true): in the keychains of kSecMatchSearchList, else, with
// kSecAttrAccessGroup kSecAttrAccessGroupToken, in every token keychain, else
// in the default keychain. With kSecMatchLimitAll *result is an array of all
// (each certificate once, in keychain and name order), else the first item.
// errSecItemNotFound when there is none; errSecInvalidKeychain when nothing
// was found and a keychain was refused (see SecKeychain.h); errSecParam for
// another query.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
