/*
 * Keeps a code-signing block as a list of attributes: a fixed marker text, certificates and
 * signatures typed by the file they belong to. The constructor and Clear both add the marker, and
 * IsValid looks for it, which tells such a block from other lists after one has been loaded.
 * IsValid compares the marker only and verifies no signature. Values go in and out through two
 * private helpers that check lengths and buffers, while a table of file names supplies the
 * signature type when the caller gives none.
 */
#include "ipc/CCodeSignTlv.h"

#include <cstring>

const char CCodeSignTlv::ms_Cookie[] = "Halvex code-sign block marker, version 1.0!";
// The array counts its terminating NUL and the length constant does not. Editing the text without
// adjusting the constant stops the build.
static_assert(sizeof(CCodeSignTlv::ms_Cookie) == CCodeSignTlv::ms_CookieLength + 1);

// Several names may share a type, so a type does not lead back to one file: tunagent.exe and
// tunagentd both give TLV_TYPE_SIG_TUNAGENT.
const CCodeSignTlv::FileSignTuple CCodeSignTlv::ms_FileSignTuple[] = {
    {TLV_TYPE_SIG_TUNFETCHER, "tunfetcher.exe"},
    {TLV_TYPE_SIG_TUNAGENT, "tunagent.exe"},
    {TLV_TYPE_SIG_TUNFETCHER, "tunfetcher"},
    {TLV_TYPE_SIG_TUNFETCHER, "tunfetcher_nogui"},
    {TLV_TYPE_SIG_TUNFETCHER_SH, "tunfetcher.sh"},
    {TLV_TYPE_SIG_TUNAGENT, "tunagentd"},
    {TLV_TYPE_SIG_TUNCLI, "tuncli"},
    {TLV_TYPE_SIG_TUNUI, "tunui"},
    {TLV_TYPE_SIG_TUNUI, "Veltrane Pellion VPN Client"},
    {TLV_TYPE_SIG_UNINSTALL, "Uninstall Pellion"},
    {TLV_TYPE_SIG_LIBTUNIPSEC, "libtunipsec.so"},
    {TLV_TYPE_SIG_TUNSETUP, "tunsetup.sh"},
    {TLV_TYPE_SIG_PULSARSETUP, "pulsarsetup.sh"},
    {TLV_TYPE_SIG_COMPLYSETUP, "complysetup.sh"},
    {TLV_TYPE_SIG_NATIVE_COMPONENT, "pellion_native_component.zip"},
    {TLV_TYPE_SIG_LIBTUNLEAF, "libtunleaf.so"},
};
const unsigned CCodeSignTlv::ms_NumFileSignTuple = sizeof(ms_FileSignTuple) / sizeof(ms_FileSignTuple[0]);

CCodeSignTlv::CCodeSignTlv() { AddCookie(); }

long CCodeSignTlv::AddCookie()
{
    return AddAttribute(TLV_TYPE_COOKIE, ms_CookieLength, reinterpret_cast<const unsigned char*>(ms_Cookie));
}

// Puts the marker back at once, because a list without it would fail IsValid. The returned code is
// that of adding the marker.
long CCodeSignTlv::Clear()
{
    CTLV::Clear();
    return AddCookie();
}

long CCodeSignTlv::GetCodeSignTlv(unsigned char* buffer, unsigned& length) const { return GetTLV(buffer, length); }

long CCodeSignTlv::SetCodeSignTlv(const CCodeSignTlv& other) { return SetTLV(other); }

long CCodeSignTlv::SetCodeSignTlv(const unsigned char* data, unsigned length) { return SetTLV(data, length); }

long CCodeSignTlv::IsValid() const
{
    // One byte longer than the marker and filled with zeros, so the comparison also covers the
    // marker's NUL. A shorter stored value fails on the zeros after it, and one with an extra
    // non-zero byte fails on the last position.
    unsigned char value[ms_CookieLength + 1] = {};
    unsigned length = sizeof(value);
    const long rc = GetInfoByType(TLV_TYPE_COOKIE, value, length);
    if (rc != 0)
        return rc;
    return std::memcmp(value, ms_Cookie, sizeof(value)) == 0 ? 0 : TLV_ERROR_UNEXPECTED;
}

long CCodeSignTlv::addValue(unsigned type, const unsigned char* data, unsigned length)
{
    // A longer value would be stored with a wrapped 16-bit length.
    if (length > MAX_VALUE_LENGTH)
        return TLV_ERROR_MAX_VALUE_LEN_EXCEEDED;
    return AddAttribute(static_cast<unsigned short>(type), static_cast<unsigned short>(length), data);
}

long CCodeSignTlv::getValue(unsigned type, unsigned char* buffer, unsigned& length) const
{
    // A null buffer is accepted only with length 0, the form used to ask for the size.
    if (buffer == nullptr && length != 0)
        return TLV_ERROR_BAD_PARAMETER;
    return GetInfoByType(type, buffer, length);
}

long CCodeSignTlv::SetCert(const unsigned char* data, unsigned length) { return addValue(TLV_TYPE_CERT, data, length); }

long CCodeSignTlv::GetCert(unsigned char* buffer, unsigned& length) const
{
    return getValue(TLV_TYPE_CERT, buffer, length);
}

long CCodeSignTlv::AddImCert(const unsigned char* data, unsigned length)
{
    return addValue(TLV_TYPE_IMCERT, data, length);
}

long CCodeSignTlv::GetImCert(unsigned char* buffer, unsigned& length) const
{
    return getValue(TLV_TYPE_IMCERT, buffer, length);
}

// An explicit type is used as given and the path is ignored. With TLV_TYPE_NONE the path decides,
// and a file name that is not in the table returns 0 with nothing stored, so success does not
// prove that a signature was added.
long CCodeSignTlv::SetSignature(const char* path, const unsigned char* data, unsigned length, TLV_TYPE type)
{
    if (type == TLV_TYPE_NONE) {
        if (path == nullptr)
            return TLV_ERROR_BAD_PARAMETER;
        if (GetTlvFileTypeFromFile(path, type) != 0)
            return 0;
    }
    return addValue(type, data, length);
}

long CCodeSignTlv::GetSignature(const char* /*path*/, unsigned char* buffer, unsigned& length, TLV_TYPE type) const
{
    // The path is not used for a lookup here, unlike in SetSignature, so the caller has to pass
    // the type itself.
    return getValue(type, buffer, length);
}

namespace {
bool EqualIgnoringAsciiCase(const char* a, const char* b)
{
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
            return false;
    }
    // The loop stops at the end of the shorter string, so the two are equal only if both ended:
    // "tuncli" against "tunclix" compares NUL with x and fails.
    return *a == *b;
}
} // namespace

long CCodeSignTlv::GetTlvFileTypeFromFile(const char* path, TLV_TYPE& type)
{
    if (path == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    // Only the part after the last slash counts, in any ASCII case: "/opt/bin/TunCLI" is looked up
    // as "TunCLI" and matches "tuncli". Without a match, type keeps the caller's value.
    const char* slash = std::strrchr(path, '/');
    const char* baseName = slash != nullptr ? slash + 1 : path;
    for (unsigned row = 0; row < ms_NumFileSignTuple; ++row) {
        if (EqualIgnoringAsciiCase(baseName, ms_FileSignTuple[row].baseName)) {
            type = ms_FileSignTuple[row].type;
            return 0;
        }
    }
    return TLV_ERROR_NO_ATTRIBUTE;
}

bool CCodeSignTlv::IsSignatureType(unsigned type)
{
    // The general signature type has no row in the table, so it is tested separately.
    if (type == TLV_TYPE_SIGNATURE)
        return true;
    for (unsigned row = 0; row < ms_NumFileSignTuple; ++row) {
        if (ms_FileSignTuple[row].type == type)
            return true;
    }
    return false;
}

long CCodeSignTlv::GetDate(unsigned char* /*buffer*/, unsigned& /*length*/) const { return TLV_ERROR_NOT_IMPLEMENTED; }

long CCodeSignTlv::SetDate(const unsigned char* /*data*/, unsigned /*length*/) { return TLV_ERROR_NOT_IMPLEMENTED; }
