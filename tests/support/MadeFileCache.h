#pragma once
// Keeps files the openssl command made (keys, certificates) in the build
// tree, so that the test programs, which run each test in a process of its
// own, make a recipe's key and certificate once per day instead of once per
// test. An entry is found by the whole recipe, the bytes of everything it was
// made from (the issuer's certificate) and how many times this process asked
// for the same recipe before: two certificates a test makes from one recipe
// still get two keys, and every test sees what making them afresh would give.
// Entries are folders renamed into place whole, so tests that make the same
// entry at once never see half of one. Without a build tree (a program copied
// elsewhere) nothing is kept and every recipe is made anew.
#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

class MadeFileCache {
public:
    // The entry of this recipe text, counting the request; empty without a cache.
    static std::string Entry(const std::string& recipe)
    {
        const std::string& root = Root();
        if (root.empty())
            return {};
        static std::mutex lock;
        static std::map<std::string, int> asked;
        int count;
        {
            std::lock_guard<std::mutex> hold(lock);
            count = asked[recipe]++;
        }
        const std::string key = recipe + "\n#" + std::to_string(count);
        return root + "/" + Today() + "/" + DigestHex(EVP_sha256(), key.data(), key.size());
    }

    // A folder of today's entries that a peer fills itself; empty without a cache.
    static std::string DayFolder(const std::string& name)
    {
        return Root().empty() ? std::string() : Root() + "/" + Today() + "/" + name;
    }

    // Copies the recipe's files from its entry into folder, or makes them
    // there with make and keeps them; copied says which it was.
    template <class Make>
    static bool CopyOrMake(const std::string& entry, const std::string& folder, const std::vector<std::string>& files,
                           Make&& make, bool& copied)
    {
        copied = Restore(entry, folder, files);
        if (copied)
            return true;
        if (!make())
            return false;
        Keep(entry, folder, files);
        return true;
    }

    // The digest of the bytes as hex digits (upper or lower case).
    static std::string DigestHex(const EVP_MD* type, const void* data, size_t size, bool upper = false)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data, size, digest, &length, type, nullptr);
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 0xF];
        }
        return hex;
    }

private:
    // Copies the entry's files into folder; false when it has not been made.
    static bool Restore(const std::string& entry, const std::string& folder, const std::vector<std::string>& files)
    {
        if (entry.empty())
            return false;
        std::error_code error;
        for (const std::string& file : files)
            if (!std::filesystem::exists(entry + "/" + file, error))
                return false;
        for (const std::string& file : files) {
            std::filesystem::copy_file(entry + "/" + file, folder + "/" + file,
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (error)
                return false;
        }
        return true;
    }

    // Keeps the files just made in folder as the entry (the first maker wins).
    static void Keep(const std::string& entry, const std::string& folder, const std::vector<std::string>& files)
    {
        if (entry.empty())
            return;
        std::error_code error;
        const std::string scratch = entry + ".made-by-" + std::to_string(getpid());
        std::filesystem::create_directories(scratch, error);
        bool copied = !error;
        for (const std::string& file : files) {
            if (!copied)
                break;
            std::filesystem::copy_file(folder + "/" + file, scratch + "/" + file, error);
            copied = !error;
        }
        if (!copied || std::rename(scratch.c_str(), entry.c_str()) != 0)
            std::filesystem::remove_all(scratch, error);
    }

    // test-made-files beside the CMakeCache.txt above this program.
    static const std::string& Root()
    {
        static const std::string root = [] {
            std::error_code error;
            std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
            for (int up = 0; !error && up < 6 && folder.has_relative_path(); ++up, folder = folder.parent_path())
                if (std::filesystem::exists(folder / "CMakeCache.txt", error))
                    return (folder / "test-made-files").string();
            return std::string();
        }();
        return root;
    }

    // Entries are kept for the day they were made: certificates are dated
    // from when they are made and most are valid for 30 days.
    static std::string Today()
    {
        const time_t now = std::time(nullptr);
        struct tm parts {};
        gmtime_r(&now, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", &parts);
        return text;
    }
};
