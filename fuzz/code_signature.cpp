// label: platform
// A program's detached signature (<program>.sig, DER CMS) is read from disk
// before the program runs. Each input is that file beside a fixed program
// ("#!/bin/sh\necho tool\n", the seeds' content): checking it and reading its
// signing information never crash, and nothing unsigned passes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/CoreFoundation.h"
#include "platform/Security.h"

namespace {
const char kProgram[] = "#!/bin/sh\necho tool\n";

bool WriteFile(const std::string& path, const void* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

char g_folder[] = "/tmp/hvx-fuzz-code-XXXXXX";

void RemoveFolder()
{
    const std::string folder = g_folder;
    unlink((folder + "/tool.sig").c_str());
    unlink((folder + "/tool").c_str());
    rmdir(folder.c_str());
}

// The program, written once into a private folder that goes at exit.
const std::string& Program()
{
    static const std::string program = [] {
        if (mkdtemp(g_folder) == nullptr)
            abort();
        atexit(RemoveFolder);
        const std::string path = std::string(g_folder) + "/tool";
        if (!WriteFile(path, kProgram, sizeof(kProgram) - 1) || chmod(path.c_str(), 0755) != 0)
            abort();
        return path;
    }();
    return program;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& program = Program();
    if (!WriteFile(program + ".sig", data, size))
        abort();
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(program.c_str()),
                                                           static_cast<CFIndex>(program.size()), false);
    SecStaticCodeRef code = nullptr;
    if (SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code) == errSecSuccess) {
        const OSStatus checked = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr);
        if (size == 0 && checked == errSecSuccess)
            abort();
        CFDictionaryRef information = nullptr;
        if (SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information) == errSecSuccess)
            CFRelease(information);
        CFRelease(code);
    }
    CFRelease(url);
    return 0;
}
