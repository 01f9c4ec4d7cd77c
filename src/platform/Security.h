#pragma once
// The Security stand-in as one include.
#include "platform/SecBase.h"
#include "platform/SecCertificate.h"
#include "platform/SecIdentity.h"
#include "platform/SecImportExport.h"
#include "platform/SecItem.h"
#include "platform/SecKey.h"
#include "platform/SecKeychain.h"
#include "platform/SecKeychainItem.h"
#include "platform/SecPolicy.h"
#include "platform/SecStaticCode.h"
#include "platform/SecTrust.h"
#include "platform/cssm.h"
