/*
 * Instantiates SecureString's ordinary members for narrow and wide strings.
 */
#include "foundation/SecureString.h"

template class SecureString<std::string>;
template class SecureString<std::wstring>;
