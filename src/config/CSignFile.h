#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ipc/CCodeSignTlv.h"

class IVerifyFileSignature;

// A file that carries its own code-sign block after its signed part.
class ISignFileInterface {
public:
    virtual ~ISignFileInterface() = default;

    virtual long Open(const char* path) = 0;
    virtual long GetBinary(const unsigned char*& data, unsigned& length) const = 0;
    virtual long GetTlv(CCodeSignTlv& tlv) const = 0;
    virtual long SetTlv(const CCodeSignTlv& tlv) = 0;
    virtual long Write(const char* path) = 0;
    virtual long SetTimestamp(unsigned long long timestamp) = 0;
    virtual long GetTimestamp(unsigned long long& timestamp) const = 0;
    virtual long SetObjname(const std::string& name) = 0;
    virtual long GetObjname(std::string& name) const = 0;
};

// A signed shell script or XML file held in memory: the signed part (the
// file's own text, which records its length, signing time and object name in
// fixed-width fields) followed by the code-sign block. A script's block is
// the raw code-sign TLV; an XML file's block is the TLV in Base64 inside one
// trailing comment. Results are of facility GLOBAL unless passed on.
class CSignFile : public ISignFileInterface {
public:
    enum SignFileType { SIGN_FILE_TYPE_NONE = 0, SIGN_FILE_TYPE_BASH = 2, SIGN_FILE_TYPE_XML = 3 };

    static const char m_szBashHeader_bash[];
    static const char m_szBashHeader_sh[];
    static const char m_szBashSizeVariable[];
    static const char m_szBashSizeVariableDefault[];
    static const char m_szVeltranePXBaseSizeVar[];
    static const char m_szVeltranePXTimestampVar[];
    static const char m_szVeltranePXObjnameVar[];
    static const char m_szVeltranePXBase64SignatureVar[];
    static const char m_szVeltranePXBaseSizeVarDefault[];
    static const char m_szVeltranePXTimestampVarDefault[];
    static const char m_szVeltranePXObjnameVarDefault[];
    static const char m_szXmlHeader[];
    static const char m_szXmlCommentPrefix[];
    static const char m_szXmlCommentPostfix[];

    static constexpr unsigned SIZE_FIELD_WIDTH = 10;
    static constexpr unsigned TIMESTAMP_FIELD_WIDTH = 18;
    static constexpr unsigned OBJNAME_FIELD_WIDTH = 256;

    CSignFile();
    ~CSignFile() override;
    CSignFile(const CSignFile&) = delete;
    CSignFile& operator=(const CSignFile&) = delete;

    // Reads and splits the file. A length field of 0 makes the whole file the
    // signed part (an unsigned file, no TLV); the field is rewritten in memory
    // as the signed part's length in lower-case hexadecimal. A file with a
    // block must hold its length in exactly that form ("0x", eight digits).
    // The block must be the file's tail: data after it, and elements after
    // its signatures, are refused. Any failure leaves the object empty.
    long Open(const char* path) override;

    // Reads the file once and has the verifier check exactly the bytes read
    // (through a sealed in-memory copy, never the path again), so what
    // GetVerifiedBinary hands out is what was verified. The arguments are
    // passed on to the verifier's list form of IsValid. Any failure leaves
    // the object empty.
    long OpenVerified(const char* path, IVerifyFileSignature& verifier, const std::vector<const char*>& signers,
                      unsigned long long killDate, const char* originalName, const char* version);

    // The signed part; valid until the next Open or the destructor.
    long GetBinary(const unsigned char*& data, unsigned& length) const override;
    // The signed part, only while it is exactly what OpenVerified checked:
    // any change to the object since (a field, the TLV, another Open) ends that.
    long GetVerifiedBinary(const unsigned char*& data, unsigned& length) const;
    bool IsVerified() const { return m_verified; }

    long GetTlv(CCodeSignTlv& tlv) const override;
    long SetTlv(const CCodeSignTlv& tlv) override;

    // Writes the signed part followed by a block made from the TLV.
    long Write(const char* path) override;

    // Fields of the signed part, changed in memory only (Write stores them).
    long SetTimestamp(unsigned long long timestamp) override;
    long GetTimestamp(unsigned long long& timestamp) const override;
    long SetObjname(const std::string& name) override;
    long GetObjname(std::string& name) const override;

    // Whether the file at path starts like a shell script (its first 12
    // bytes must be readable) or an XML file (its first 15 bytes).
    static bool IsBashFile(const char* path);
    static bool IsXmlFile(const char* path);

private:
    void ClearPrivateData();
    long load(const char* path);
    long split();

    long getFileType(SignFileType& type) const;
    bool isBashFile() const;
    bool isXmlFile() const;

    long getBinaryLength(unsigned& length) const;
    // The length field holds exactly "0x" and eight hexadecimal digits.
    bool hasPlainLengthField() const;
    long setBinaryLength(unsigned length);
    long setSignatureBuffer(const std::vector<unsigned char>& block);
    long setSignatureBufferXml(const std::vector<unsigned char>& block);
    long getSignatureBuffer(std::vector<unsigned char>& block) const;

    // Fields are looked up only inside the signed part once its length is
    // known, so no field is ever read from the unsigned block.
    unsigned fieldLimit() const;
    long getStringValueOffset(const char* key, unsigned& offset) const;
    long getStringValue(const char* key, unsigned width, std::string& value) const;
    long setStringValue(const char* key, const std::string& value, unsigned width);

    long setNumberField(const char* key, unsigned long long value, unsigned width);
    long getNumberField(const char* key, unsigned width, unsigned long long& value) const;

    std::unique_ptr<unsigned char[]> m_fileBuffer;
    unsigned m_fileLength = 0;
    unsigned m_binaryLength = 0;
    CCodeSignTlv m_tlv;
    bool m_verified = false;
};
