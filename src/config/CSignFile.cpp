/*
 * Splits a signed shell script or XML file into its signed part and the signature block behind it,
 * checks the block's layout, and joins the two again on writing. A length field inside the signed
 * part says where that part ends. Open loads and splits; OpenVerified also has a verifier check a
 * sealed copy of the same bytes, and only then does GetVerifiedBinary hand them out. Fields are
 * edited in place at fixed width within m_fileBuffer, so offsets and lengths stay valid. Such an
 * edit, like a new TLV, withdraws the verified state.
 */
#include "config/CSignFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "foundation/IVerifyFileSignature.h"
#include "foundation/CAppLog.h"
#include "foundation/CBinaryFile.h"
#include "platform/CScopedFd.h"
#include "foundation/lBase64.h"
#include "platform/CSealedMemoryFile.h"
#include "platform/PosixFile.h"

const char CSignFile::m_szBashHeader_bash[] = "#!/bin/bash";
const char CSignFile::m_szBashHeader_sh[] = "#!/bin/sh";
// The keys end in '=', so the offset just past a key is where its fixed-width value begins.
const char CSignFile::m_szBashSizeVariable[] = "BASH_BASE_SIZE=";
// Ten characters, as long as a real length; read as zero, it makes split take the whole file as
// the signed part.
const char CSignFile::m_szBashSizeVariableDefault[] = "0x00000000";
const char CSignFile::m_szVeltranePXBaseSizeVar[] = "VELTRANE_PX_BASE_SIZE=";
const char CSignFile::m_szVeltranePXTimestampVar[] = "VELTRANE_PX_TIMESTAMP=";
const char CSignFile::m_szVeltranePXObjnameVar[] = "VELTRANE_PX_OBJNAME=";
const char CSignFile::m_szVeltranePXBase64SignatureVar[] = "VELTRANE_PX_BASE64_SIGNATURE=";
const char CSignFile::m_szVeltranePXBaseSizeVarDefault[] = "0x00000000";
// "0x" and sixteen digits, the same shape convertNumberToString gives a wide value.
const char CSignFile::m_szVeltranePXTimestampVarDefault[] = "0x0000000000000000";
const char CSignFile::m_szVeltranePXObjnameVarDefault[] =
    "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
    "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
    "12345678901234567890123456789012345678901234567890123456";
const char CSignFile::m_szXmlHeader[] = "<?xml version=";
const char CSignFile::m_szXmlCommentPrefix[] = "<!--";
const char CSignFile::m_szXmlCommentPostfix[] = "-->";

// The 256 digits fill the field exactly; sizeof counts the closing NUL as well, hence the width
// plus one.
static_assert(sizeof(CSignFile::m_szVeltranePXObjnameVarDefault) == CSignFile::OBJNAME_FIELD_WIDTH + 1);

namespace {
constexpr unsigned kBase64LineLength = 76;

// The size test comes first so that memcmp never reads past a short buffer; the prefix's NUL is
// not compared.
bool StartsWith(const unsigned char* data, size_t size, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

// An empty range counts as blank, so a signature comment with nothing around it passes in
// setSignatureBufferXml.
bool IsBlankText(const std::string& text, size_t from, size_t to)
{
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// "0x%08x" for 32-bit values, "0x%08x%08x" (high half, low half) for 64-bit.
std::string convertNumberToString(unsigned long long value, bool wide)
{
    // The wide form needs 18 characters and a NUL, so 24 bytes hold either form. For example,
    // 0x100000002 becomes "0x0000000100000002".
    char text[24];
    if (wide)
        std::snprintf(text, sizeof(text), "0x%08x%08x", static_cast<unsigned>(value >> 32),
                      static_cast<unsigned>(value & 0xFFFFFFFFu));
    else
        std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(value));
    return text;
}

// Hexadecimal, an optional "0x", the whole text, no sign, no overflow.
long convertStringToNumber(const std::string& text, bool wide, unsigned long long& value)
{
    // A bare "0x" does not count as a prefix: reading starts at the '0', stops at the 'x', and the
    // leftover text gets it refused below.
    size_t pos = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    const unsigned long long max = wide ? ~0ULL : 0xFFFFFFFFULL;
    unsigned long long result = 0;
    bool any = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Tests for overflow before shifting. For 32 bits the limit is 0x0FFFFFFF, so in
        // "123456789" the value 0x12345678 cannot take the ninth digit; leading zeros do no harm.
        if (result > (max >> 4))
            break;
        result = result << 4 | digit;
        any = true;
    }
    // Each early break leaves pos short of the end, so one test catches both bad characters and
    // overflow, and any catches empty text. On failure value is left as it was.
    if (!any || pos != text.size()) {
        HVX_LOG_DEBUG('E', "Unable to extract value from string");
        return GLOBAL_ERROR_UNKNOWN;
    }
    value = result;
    return 0;
}

// Keeps the failures apart so that IsBashFile and IsXmlFile can each log their own message, and so
// that a null path is never formatted into one.
enum class FileStart { READ, NO_PATH, NOT_OPENED, TOO_SHORT };

// The first size bytes of the file at path.
FileStart ReadFileStart(const char* path, unsigned char* buffer, size_t size)
{
    if (path == nullptr)
        return FileStart::NO_PATH;
    CScopedFd fd;
    if (OpenForReading(path, fd) != 0)
        return FileStart::NOT_OPENED;
    // A failed read is reported as TOO_SHORT, whatever its cause.
    return ReadFully(fd.get(), buffer, size) == 0 ? FileStart::READ : FileStart::TOO_SHORT;
}
} // namespace

CSignFile::CSignFile() = default;

CSignFile::~CSignFile() = default;

void CSignFile::ClearPrivateData()
{
    m_fileBuffer.reset();
    m_fileLength = 0;
    m_binaryLength = 0;
    m_verified = false;
    // A TLV of an earlier file must never pass for this one's.
    m_tlv.Clear();
}

// Checks no signature, so m_verified stays false and GetVerifiedBinary refuses the result. A
// failing split can leave the length and TLV half set, which is why everything is cleared.
long CSignFile::Open(const char* path)
{
    long rc = load(path);
    if (rc == 0)
        rc = split();
    if (rc != 0)
        ClearPrivateData();
    return rc;
}

long CSignFile::load(const char* path)
{
    // Clearing first means a failed read leaves an empty object, not the previous file. The zero
    // m_binaryLength also lets split look for the length field in the whole file.
    ClearPrivateData();
    if (path == nullptr) {
        HVX_LOG_DEBUG('E', "Invalid parameter, pszFilePath set to NULL");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    unsigned char* data = nullptr;
    unsigned length = 0;
    const long rc = CBinaryFile::Read(path, data, length);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "CBinaryFile::Read file %s", path);
        return rc;
    }
    // The object owns the buffer from here on.
    m_fileBuffer.reset(data);
    m_fileLength = length;
    return 0;
}

// Finds where the signed part ends, then parses the rest as the signature block. With a length
// field of 0x00001000 in a 5000-byte file, the first 4096 bytes are the signed part and the other
// 904 are the block.
long CSignFile::split()
{
    // The XML files signed this way have no DTD; a DOCTYPE could only bring
    // entities into whatever reads the file after it was verified.
    static constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (isXmlFile() && std::string_view(reinterpret_cast<const char*>(m_fileBuffer.get()), m_fileLength)
                               .find(kDoctype) != std::string_view::npos) {
        HVX_LOG_DEBUG('E', "XML file with a DOCTYPE refused");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    unsigned length = 0;
    long rc = getBinaryLength(length);
    if (rc != 0) {
        HVX_LOG_ERROR("CSignFile::getBinaryLength", rc);
        return rc;
    }
    // A zero length means there is no block: the whole file becomes the signed part, and
    // setBinaryLength below writes its real length into the field.
    if (length == 0)
        length = m_fileLength;
    if (length > m_fileLength) {
        HVX_LOG_DEBUG('E', "Invalid Binary Length.  Binary length: [%d], File buffer length: [%d]",
                      static_cast<int>(length), static_cast<int>(m_fileLength));
        return GLOBAL_ERROR_UNKNOWN;
    }
    // A signature covers the length field as Open rewrites it, not as it
    // stands on disk: anything but the plain form could carry text (a line
    // of its own, after a blank) that runs unverified from the file.
    if (length != m_fileLength && !hasPlainLengthField()) {
        HVX_LOG_DEBUG('E', "Signed-part length field is not of the form 0x%%08x");
        return GLOBAL_ERROR_UNKNOWN;
    }
    // From here on fields are looked up inside the signed part only; the
    // length field itself must lie there.
    m_binaryLength = length;
    // Fails when the field lies beyond the end it states, since the search now stops there.
    rc = setBinaryLength(length);
    if (rc != 0) {
        HVX_LOG_ERROR("CSignFile::setBinaryLength", rc);
        return rc;
    }
    if (length == m_fileLength)
        return 0;

    // Holds at least one byte, as the case of equal lengths returned above.
    const std::vector<unsigned char> block(m_fileBuffer.get() + length, m_fileBuffer.get() + m_fileLength);
    if (isBashFile()) {
        rc = setSignatureBuffer(block);
        if (rc != 0)
            HVX_LOG_ERROR("CSignFile::setSignatureBuffer", rc);
    } else if (isXmlFile()) {
        rc = setSignatureBufferXml(block);
        if (rc != 0)
            HVX_LOG_ERROR("CSignFile::setSignatureBufferXml", rc);
    } else {
        rc = GLOBAL_ERROR_UNKNOWN;
        HVX_LOG_ERROR("CSignFile::getFileType", rc);
    }
    return rc;
}

// The order matters: the copy is sealed before split rewrites the length field, so the verifier
// sees the file as it was read, and m_verified is set last because that rewrite clears it.
long CSignFile::OpenVerified(const char* path, IVerifyFileSignature& verifier,
                             const std::vector<const char*>& signers, unsigned long long killDate,
                             const char* originalName, const char* version)
{
    long rc = load(path);
    if (rc != 0)
        return rc;

    // The verifier takes a path: give it one that names exactly the bytes
    // read, so a file changed or swapped meanwhile cannot pass for them.
    CSealedMemoryFile copy;
    // Only the last path component names the copy: "/a/b.sh" gives "b.sh". The path cannot be null
    // here, since load has refused that.
    const char* slash = std::strrchr(path, '/');
    const int error = copy.Create(slash != nullptr ? slash + 1 : path, m_fileBuffer.get(), m_fileLength);
    if (error != 0) {
        rc = GLOBAL_ERROR_UNEXPECTED;
        HVX_LOG_RC('E', "CSealedMemoryFile::Create", rc, "File (%s) errno %d", path, error);
    }
    if (rc == 0)
        rc = split();
    if (rc == 0) {
        std::vector<const char*> given;
        // Null entries are left out, so the verifier receives only real strings.
        for (const char* signer : signers)
            if (signer != nullptr)
                given.push_back(signer);
        rc = verifier.IsValid(copy.Path().c_str(), given, killDate, originalName, version);
        if (rc != 0)
            HVX_LOG_RC('E', "IVerifyFileSignature::IsValid", rc, "File (%s)", path);
    }
    // Drops the buffer and the TLV, so GetBinary cannot return bytes that failed the check either.
    if (rc != 0) {
        ClearPrivateData();
        return rc;
    }
    m_verified = true;
    return 0;
}

// Returns a pointer into m_fileBuffer, which holds until the object is cleared or loads another
// file; later field edits show through it. The length covers the signed part only, without the
// block.
long CSignFile::GetBinary(const unsigned char*& data, unsigned& length) const
{
    if (m_fileBuffer == nullptr || m_binaryLength == 0) {
        HVX_LOG_DEBUG('E', "Binary length was not initialized");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    data = m_fileBuffer.get();
    length = m_binaryLength;
    return 0;
}

// A reload, a SetTlv and every successful setStringValue reset m_verified, so bytes edited after
// OpenVerified are no longer handed out here.
long CSignFile::GetVerifiedBinary(const unsigned char*& data, unsigned& length) const
{
    if (!m_verified) {
        HVX_LOG_DEBUG('E', "The signed file was not verified, or was changed since");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    return GetBinary(data, length);
}

long CSignFile::GetTlv(CCodeSignTlv& tlv) const
{
    const long rc = tlv.SetCodeSignTlv(m_tlv);
    if (rc != 0)
        HVX_LOG_ERROR("CCodeSignTlv::SetCodeSignTlv", rc);
    return rc;
}

long CSignFile::SetTlv(const CCodeSignTlv& tlv)
{
    // Dropped before the attempt, so even a failed assignment leaves the object unverified.
    m_verified = false;
    const long rc = m_tlv.SetCodeSignTlv(tlv);
    if (rc != 0)
        HVX_LOG_ERROR("CCodeSignTlv::SetCodeSignTlv", rc);
    return rc;
}

// Writes the signed part followed by a block built anew from m_tlv; whatever followed the signed
// part in the loaded file is dropped. The length field already states m_binaryLength, so the
// written file splits at the same place.
long CSignFile::Write(const char* path)
{
    if (path == nullptr) {
        HVX_LOG_DEBUG('E', "Invalid parameter, pszFilePath set to NULL");
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    // An object with nothing loaded is of neither kind, so it ends here with the bad-parameter
    // error.
    if (!isBashFile() && !isXmlFile()) {
        HVX_LOG_DEBUG('E', "Unable to find a signable file type for file %s", path);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    if (m_fileBuffer == nullptr || m_binaryLength == 0) {
        HVX_LOG_DEBUG('E', "CSignFile was not initialized");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    std::vector<unsigned char> block;
    long rc = getSignatureBuffer(block);
    if (rc != 0) {
        HVX_LOG_ERROR("CSignFile::getSignatureBuffer", rc);
        return rc;
    }
    std::vector<unsigned char> file(m_fileBuffer.get(), m_fileBuffer.get() + m_binaryLength);
    file.insert(file.end(), block.begin(), block.end());
    rc = CBinaryFile::Write(path, file.data(), static_cast<unsigned>(file.size()));
    if (rc != 0)
        HVX_LOG_RC('E', "CBinaryFile::Write", rc, "%s", path);
    return rc;
}

long CSignFile::SetTimestamp(unsigned long long timestamp)
{
    return setNumberField(m_szVeltranePXTimestampVar, timestamp, TIMESTAMP_FIELD_WIDTH);
}

long CSignFile::GetTimestamp(unsigned long long& timestamp) const
{
    return getNumberField(m_szVeltranePXTimestampVar, TIMESTAMP_FIELD_WIDTH, timestamp);
}

// A name longer than the field is refused by setStringValue; a shorter one is padded with blanks.
long CSignFile::SetObjname(const std::string& name)
{
    SignFileType type;
    long rc = getFileType(type);
    if (rc != 0)
        return rc;
    rc = setStringValue(m_szVeltranePXObjnameVar, name, OBJNAME_FIELD_WIDTH);
    if (rc != 0)
        HVX_LOG_ERROR("CSignFile::setStringValue", rc);
    return rc;
}

// Returns the field's text up to its first blank, which is where the padding of a shorter name
// begins.
long CSignFile::GetObjname(std::string& name) const
{
    SignFileType type;
    long rc = getFileType(type);
    if (rc != 0)
        return rc;
    rc = getStringValue(m_szVeltranePXObjnameVar, OBJNAME_FIELD_WIDTH, name);
    if (rc != 0)
        HVX_LOG_ERROR("CSignFile::getStringValue", rc);
    return rc;
}

long CSignFile::setNumberField(const char* key, unsigned long long value, unsigned width)
{
    SignFileType type;
    long rc = getFileType(type);
    if (rc != 0)
        return rc;
    // A field wider than SIZE_FIELD_WIDTH takes the 64-bit form, any other the 32-bit one.
    // getNumberField chooses by the same test, and the two must stay in step.
    rc = setStringValue(key, convertNumberToString(value, width > SIZE_FIELD_WIDTH), width);
    if (rc != 0)
        HVX_LOG_ERROR("CSignFile::setStringValue", rc);
    return rc;
}

long CSignFile::getNumberField(const char* key, unsigned width, unsigned long long& value) const
{
    SignFileType type;
    long rc = getFileType(type);
    if (rc != 0)
        return rc;
    std::string text;
    rc = getStringValue(key, width, text);
    if (rc != 0) {
        HVX_LOG_ERROR("CSignFile::getStringValue", rc);
        return rc;
    }
    rc = convertStringToNumber(text, width > SIZE_FIELD_WIDTH, value);
    if (rc != 0)
        HVX_LOG_ERROR("CSignFile::convertStringToNumber", rc);
    return rc;
}

// The kind of a loaded file; field operations on an empty object report it
// as not initialised, on a file of neither kind as unknown.
long CSignFile::getFileType(SignFileType& type) const
{
    // Set first so that type is defined on every return.
    type = SIGN_FILE_TYPE_NONE;
    if (m_fileBuffer == nullptr) {
        HVX_LOG_DEBUG('E', "File buffer is not initialized");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    if (isBashFile())
        type = SIGN_FILE_TYPE_BASH;
    else if (isXmlFile())
        type = SIGN_FILE_TYPE_XML;
    return type == SIGN_FILE_TYPE_NONE ? GLOBAL_ERROR_UNKNOWN : 0;
}

bool CSignFile::isBashFile() const
{
    if (m_fileBuffer == nullptr) {
        HVX_LOG_DEBUG('E', "CSignFile not initialized");
        return false;
    }
    // Only the start is compared, so options after the interpreter, as in "#!/bin/sh -e", are
    // accepted.
    return StartsWith(m_fileBuffer.get(), m_fileLength, m_szBashHeader_bash) ||
           StartsWith(m_fileBuffer.get(), m_fileLength, m_szBashHeader_sh);
}

bool CSignFile::isXmlFile() const
{
    if (m_fileBuffer == nullptr) {
        HVX_LOG_DEBUG('E', "CSignFile not initialized");
        return false;
    }
    return StartsWith(m_fileBuffer.get(), m_fileLength, m_szXmlHeader);
}

// Runs before m_binaryLength is known, so the key is searched for in the whole file and its first
// occurrence counts. A file of neither kind fails here, which setBinaryLength relies on when it
// treats everything but XML as a script.
long CSignFile::getBinaryLength(unsigned& length) const
{
    const char* key;
    if (isXmlFile())
        key = m_szVeltranePXBaseSizeVar;
    else if (isBashFile())
        key = m_szBashSizeVariable;
    else
        return GLOBAL_ERROR_UNKNOWN;
    std::string text;
    long rc = getStringValue(key, SIZE_FIELD_WIDTH, text);
    if (rc != 0)
        return rc;
    unsigned long long value = 0;
    rc = convertStringToNumber(text, false, value);
    if (rc == 0)
        length = static_cast<unsigned>(value);
    return rc;
}

// A length of 4096 is written as "0x00001000", which fills the field, so no padding follows.
long CSignFile::setBinaryLength(unsigned length)
{
    const char* key = isXmlFile() ? m_szVeltranePXBaseSizeVar : m_szBashSizeVariable;
    return setStringValue(key, convertNumberToString(length, false), SIZE_FIELD_WIDTH);
}

// Takes raw TLV bytes; the XML form arrives here after decoding. Elements in the order other,
// signature, signature pass, while signature, other is refused.
long CSignFile::setSignatureBuffer(const std::vector<unsigned char>& block)
{
    const long rc = m_tlv.SetCodeSignTlv(block.data(), static_cast<unsigned>(block.size()));
    if (rc != 0) {
        HVX_LOG_ERROR("CCodeSignTlv::SetCodeSignTlv", rc);
        return rc;
    }
    // The signatures end the block: an element after them was not written
    // by the signer (in a script it could even be reached as text).
    bool signatureSeen = false;
    for (unsigned index = 0; index < m_tlv.GetAttributeCount(); ++index) {
        unsigned short type = 0;
        if (m_tlv.GetType(index, type) != 0)
            break;
        const bool signature = CCodeSignTlv::IsSignatureType(type);
        if (signatureSeen && !signature) {
            HVX_LOG_DEBUG('E', "Unexpected element %u after the signature in the signature block",
                          static_cast<unsigned>(type));
            return GLOBAL_ERROR_UNEXPECTED;
        }
        // Once set it stays set, so several signatures may follow one another.
        signatureSeen = signatureSeen || signature;
    }
    return 0;
}

long CSignFile::setSignatureBufferXml(const std::vector<unsigned char>& block)
{
    const std::string text(block.begin(), block.end());
    // The comment must be all of the block (blanks aside): bytes before or
    // after it would ride along unverified.
    const size_t prefix = text.find(m_szXmlCommentPrefix);
    if (prefix == std::string::npos) {
        HVX_LOG_DEBUG('E', "Unable to find Xml Comment prefix (\"%s\") in signature", m_szXmlCommentPrefix);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // Each search starts where the last match ended, which fixes the order prefix, tag, postfix.
    const size_t tagSearch = prefix + std::strlen(m_szXmlCommentPrefix);
    const size_t tag = text.find(m_szVeltranePXBase64SignatureVar, tagSearch);
    if (tag == std::string::npos) {
        HVX_LOG_DEBUG('E', "Unable to find signature tag (\"%s\") in signature", m_szVeltranePXBase64SignatureVar);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    const size_t start = tag + std::strlen(m_szVeltranePXBase64SignatureVar);
    const size_t postfix = text.find(m_szXmlCommentPostfix, start);
    if (postfix == std::string::npos) {
        HVX_LOG_DEBUG('E', "Unable to find Xml Comment postfix (\"%s\") in signature", m_szXmlCommentPostfix);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    const size_t end = postfix + std::strlen(m_szXmlCommentPostfix);
    // The three gaps lie before the prefix, between prefix and tag, and after the postfix. A
    // comment with QUJD behind its tag and a line break on either side passes, and QUJD decodes to
    // the bytes ABC.
    if (!IsBlankText(text, 0, prefix) || !IsBlankText(text, tagSearch, tag) || !IsBlankText(text, end, text.size())) {
        HVX_LOG_DEBUG('E', "Unexpected data around the signature comment");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    std::istringstream in(text.substr(start, postfix - start));
    std::ostringstream out;
    const long rc = lBase64::Decode(in, out);
    if (rc != 0) {
        HVX_LOG_ERROR("lBase64::Decode", rc);
        return rc;
    }
    const std::string bytes = out.str();
    return setSignatureBuffer(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Builds the block in the form split reads: raw TLV bytes for a script, a single comment with
// base64 text for XML. Base64 keeps binary bytes out of the XML and, having no '-', cannot end the
// comment early.
long CSignFile::getSignatureBuffer(std::vector<unsigned char>& block) const
{
    unsigned length = 0;
    // Passes no buffer and only asks for the size, so the insufficient-buffer error is an expected
    // answer here, not a failure.
    long rc = m_tlv.GetCodeSignTlv(nullptr, length);
    if (rc != 0 && rc != TLV_ERROR_INSUFFICIENT_BUFFER) {
        HVX_LOG_ERROR("CCodeSignTlv::GetCodeSignTlv", rc);
        return rc;
    }
    std::vector<unsigned char> bytes(length);
    rc = m_tlv.GetCodeSignTlv(bytes.data(), length);
    if (rc != 0) {
        HVX_LOG_ERROR("CCodeSignTlv::GetCodeSignTlv", rc);
        return rc;
    }
    // Cuts to the length the second call reported, so that no spare zero bytes reach the block.
    bytes.resize(length);
    if (isBashFile()) {
        block = std::move(bytes);
        return 0;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::ostringstream out;
    out << m_szXmlCommentPrefix << m_szVeltranePXBase64SignatureVar;
    lBase64::Encode(in, out, kBase64LineLength);
    out << m_szXmlCommentPostfix;
    const std::string text = out.str();
    block.assign(text.begin(), text.end());
    return 0;
}

// Stricter than convertStringToNumber, which also takes "0X" or fewer digits. A field of "0x1000
// abc" is cut at the blank by getStringValue and reads as 4096, but the blank at index 6 makes
// this return false.
bool CSignFile::hasPlainLengthField() const
{
    unsigned offset = 0;
    // The sum is taken in 64 bits so that a large offset cannot wrap round and pass the check.
    if (getStringValueOffset(isXmlFile() ? m_szVeltranePXBaseSizeVar : m_szBashSizeVariable, offset) != 0 ||
        static_cast<unsigned long long>(offset) + SIZE_FIELD_WIDTH > m_fileLength)
        return false;
    // "0x" and eight hexadecimal digits; upper-case digits are read as well
    // and rewritten in lower case.
    const unsigned char* field = m_fileBuffer.get() + offset;
    return field[0] == '0' && field[1] == 'x' &&
           std::all_of(field + 2, field + SIZE_FIELD_WIDTH, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A zero m_binaryLength stands for a file not split yet. Once it is set, field lookups stop at the
// end of the signed part, so a key inside the signature block is not found.
unsigned CSignFile::fieldLimit() const { return m_binaryLength != 0 ? m_binaryLength : m_fileLength; }

// Gives the offset just past the first occurrence of key. In a script whose second line starts
// with BASH_BASE_SIZE=, the key lies at 12, after "#!/bin/bash" and a line break, and its value at
// 27.
long CSignFile::getStringValueOffset(const char* key, unsigned& offset) const
{
    if (m_fileBuffer == nullptr) {
        HVX_LOG_DEBUG('E', "File buffer is not initialized");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    const unsigned char* begin = m_fileBuffer.get();
    const unsigned char* end = begin + fieldLimit();
    const size_t keyLength = std::strlen(key);
    // The key must lie wholly inside the limit, but the value behind it may still cross the limit,
    // so callers check the width themselves.
    const unsigned char* found = std::search(begin, end, key, key + keyLength);
    if (found == end) {
        HVX_LOG_DEBUG('E', "Unable to find %s", key);
        return GLOBAL_ERROR_BAD_HANDLE;
    }
    offset = static_cast<unsigned>(found - begin + keyLength);
    return 0;
}

long CSignFile::getStringValue(const char* key, unsigned width, std::string& value) const
{
    unsigned offset = 0;
    const long rc = getStringValueOffset(key, offset);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::getStringValueOffset", rc, "for %s", key);
        return rc;
    }
    if (static_cast<unsigned long long>(offset) + width > fieldLimit()) {
        HVX_LOG_DEBUG('E', "CSignFile::getStringValue - Insufficient data");
        return GLOBAL_ERROR_UNKNOWN;
    }
    value.assign(reinterpret_cast<const char*>(m_fileBuffer.get()) + offset, width);
    // Undoes the padding of setStringValue; without a blank, the full width is the value.
    const size_t blank = value.find(' ');
    if (blank != std::string::npos)
        value.resize(blank);
    return 0;
}

long CSignFile::setStringValue(const char* key, const std::string& value, unsigned width)
{
    unsigned offset = 0;
    const long rc = getStringValueOffset(key, offset);
    if (rc != 0) {
        HVX_LOG_RC('E', "CSignFile::getStringValueOffset", rc, "for %s", key);
        return rc;
    }
    // Both tests come before any write, so a refused value leaves the field and m_verified as they
    // were.
    if (static_cast<unsigned long long>(offset) + width > fieldLimit() || value.size() > width) {
        HVX_LOG_DEBUG('E', "CSignFile::setStringValue - Insufficient or unexpected data");
        return GLOBAL_ERROR_UNKNOWN;
    }
    m_verified = false;
    unsigned char* field = m_fileBuffer.get() + offset;
    std::memcpy(field, value.data(), value.size());
    // Blanks overwrite the rest of a longer old value and keep the file's length unchanged: a
    // 10-character name in the 256-character field is followed by 246 blanks.
    std::memset(field + value.size(), ' ', width - value.size());
    return 0;
}

bool CSignFile::IsBashFile(const char* path)
{
    // One byte more than the longer header, so a file of under 12 bytes is refused even when it
    // starts correctly.
    unsigned char start[12];
    switch (ReadFileStart(path, start, sizeof(start))) {
    case FileStart::NO_PATH:
        HVX_LOG_DEBUG('E', "Invalid parameter, pszFilePath set to NULL");
        return false;
    case FileStart::NOT_OPENED:
        HVX_LOG_DEBUG('E', "Unable to open file %s", path);
        return false;
    case FileStart::TOO_SHORT:
        HVX_LOG_DEBUG('E', "Unable to read from file %s", path);
        return false;
    case FileStart::READ:
        break;
    }
    if (StartsWith(start, sizeof(start), m_szBashHeader_bash) || StartsWith(start, sizeof(start), m_szBashHeader_sh))
        return true;
    HVX_LOG_DEBUG('E', "Invalid #! in script %s", path);
    return false;
}

// Works from the path alone, without a loaded object. A file of just the 14 header characters is
// refused, since 15 bytes must be readable.
bool CSignFile::IsXmlFile(const char* path)
{
    unsigned char start[15];
    switch (ReadFileStart(path, start, sizeof(start))) {
    case FileStart::NO_PATH:
        HVX_LOG_DEBUG('E', "Invalid parameter, pszFilePath set to NULL");
        return false;
    case FileStart::NOT_OPENED:
        HVX_LOG_DEBUG('E', "fopen failed: File [%s]", path);
        return false;
    case FileStart::TOO_SHORT:
        HVX_LOG_DEBUG('E', "fread failed: File [%s]", path);
        return false;
    case FileStart::READ:
        break;
    }
    return StartsWith(start, sizeof(start), m_szXmlHeader);
}
