#pragma once
// A test fixture with a private folder for the openssl command and a maker of
// certificates in it.
#include <gtest/gtest.h>

#include <string>

#include "OpensslCertMaker.h"

class CertificateFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_cli.Ready()); }

    // NAME made from spec and loaded; a failed command fails the test and
    // gives null.
    TestX509Ptr Make(const std::string& name, const CertSpec& spec)
    {
        const bool made = m_maker.Make(name, spec);
        const std::vector<unsigned char> error = m_cli.Read("stderr.txt");
        EXPECT_TRUE(made) << name << ": " << std::string(error.begin(), error.end());
        return made ? m_maker.Load(name) : TestX509Ptr();
    }

    // A self-signed certificate under a fresh name.
    TestX509Ptr MakeWith(const std::string& subject, const std::string& extensions)
    {
        CertSpec spec;
        spec.subject = subject;
        spec.extensions = extensions;
        return Make("cert" + std::to_string(++m_count), spec);
    }

    OpensslCli m_cli;
    OpensslCertMaker m_maker{m_cli};
    int m_count = 0;
};
