#pragma once
// Runs the openssl command in a private temporary folder, each call bounded
// in time, for cross-checking our cryptography against an independent tool.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class OpensslCli {
public:
    OpensslCli()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hvx-openssl-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
    }
    ~OpensslCli()
    {
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    OpensslCli(const OpensslCli&) = delete;
    OpensslCli& operator=(const OpensslCli&) = delete;

    bool Ready() const { return !m_dir.empty(); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // openssl with these arguments inside the folder; true on exit status 0.
    bool Run(const std::string& args, int seconds = 60) const
    {
        const std::string command = "cd '" + m_dir + "' && timeout " + std::to_string(seconds) + " openssl " + args +
                                    " >/dev/null 2>'" + m_dir + "/stderr.txt'";
        return std::system(command.c_str()) == 0;
    }

    void Write(const std::string& name, const std::vector<unsigned char>& bytes) const
    {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<unsigned char> Read(const std::string& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static std::string Hex(const unsigned char* bytes, size_t count)
    {
        std::string hex;
        char digits[3];
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
            hex += digits;
        }
        return hex;
    }

    // An RSA key pair from openssl genrsa (exponent 65537, or 3 when asked);
    // its public half as DER PKCS#1 RSAPublicKey in pub.der.
    bool MakeRsaKey(int bits, bool exponentThree = false)
    {
        return Run(std::string("genrsa ") + (exponentThree ? "-3 " : "") + "-out key.pem " + std::to_string(bits)) &&
               Run("rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der");
    }

private:
    std::string m_dir;
};
