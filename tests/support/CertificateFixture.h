#pragma once
// A test fixture with a private folder for the openssl command and a maker of
// certificates in it.
#include <gtest/gtest.h>

#include <string>

#include "OpensslCertMaker.h"

class CertificateFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_cli.Ready()); }

    // NAME made from recipe and loaded; a failed command fails the test and
    // gives null.
    TestX509Ptr Make(const std::string& name, const CertRecipe& recipe)
    {
        const bool made = m_maker.Make(name, recipe);
        const std::vector<unsigned char> error = m_cli.Read("stderr.txt");
        EXPECT_TRUE(made) << name << ": " << std::string(error.begin(), error.end());
        return made ? m_maker.Load(name) : TestX509Ptr();
    }

    static CertRecipe Recipe(const std::string& subject, const std::string& extensions = "",
                         const std::string& key = "ec:P-256", const std::string& issuer = "")
    {
        CertRecipe recipe;
        recipe.subject = subject;
        recipe.extensions = extensions;
        recipe.key = key;
        recipe.issuer = issuer;
        return recipe;
    }

    // A self-signed certificate under a fresh name.
    TestX509Ptr MakeWith(const std::string& subject, const std::string& extensions)
    {
        CertRecipe recipe;
        recipe.subject = subject;
        recipe.extensions = extensions;
        return Make("cert" + std::to_string(++m_count), recipe);
    }

    // What openssl wrote into file, without the line end.
    std::string FileText(const std::string& file) const
    {
        const std::vector<unsigned char> bytes = m_cli.Read(file);
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    // openssl with args writing into a file, and what follows the first "="
    // of its output (blanks after it skipped): "SHA1 Fingerprint=AB:..." gives
    // "AB:...". A failed command fails the test and gives "".
    std::string Query(const std::string& args)
    {
        const size_t space = args.find(' ');
        const bool ran = m_cli.Run(args.substr(0, space) + " -out query.txt" +
                                   (space == std::string::npos ? "" : args.substr(space)));
        EXPECT_TRUE(ran) << args << ": " << FileText("stderr.txt");
        if (!ran)
            return std::string();
        const std::string text = FileText("query.txt");
        const size_t equals = text.find('=');
        const size_t value = equals == std::string::npos ? 0 : text.find_first_not_of(' ', equals + 1);
        return value == std::string::npos ? std::string() : text.substr(value);
    }

    OpensslCli m_cli;
    OpensslCertMaker m_maker{m_cli};
    int m_count = 0;
};
