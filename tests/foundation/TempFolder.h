/*
 * Makes a directory with mkdtemp when the object is built and deletes the tree when it dies; in
 * between, Write, Read and operator/ resolve names against that one stored path.
 */
#pragma once
// A private temporary folder for one test, removed with everything in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp fills in the six X's in place, so this must be a writable array.
        char templ[] = "/tmp/hvx-test.XXXXXX";
        m_path = mkdtemp(templ) != nullptr ? templ : "";
    }
    ~TempFolder()
    {
        // Given an error code, remove_all reports a failure instead of throwing out of the
        // destructor.
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const
    {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // The stream creates the file under the umask; chmod then sets exactly the mode asked for.
        chmod(file.c_str(), mode);
        return file;
    }
    std::string Read(const std::string& name) const { return ReadFile(*this / name); }

    static std::string ReadFile(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};
