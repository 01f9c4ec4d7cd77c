#pragma once
// Feeds an XML snippet to a profile section (CertificateMatch or
// CertificateEnrollment) with the call pattern of the client-profile reader:
// a start tag and its attributes at once; at the end tag the text that stood
// before the element's first child, when there is any, after the start is
// named again; then the end tag. The snippet's root is the section element,
// whose own start and end are not passed on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CapturingLogSink.h"

#include "config/XmlMgr.h"
#include "config/XmlParser.h"

template <typename Section>
class SectionFeeder : public XmlMgr {
public:
    explicit SectionFeeder(Section& section) : m_section(section) {}

    long Feed(const std::string& xml)
    {
        XmlParser parser(this, true);
        return parser.parseXml(xml);
    }

    void addElement(const std::string& name) override
    {
        m_current = name;
        m_text[name].clear();
        if (m_depth++ > 0)
            m_section.setActiveElement(name);
    }
    void addAttribute(const std::string& name, const std::string& value) override
    {
        if (m_depth > 1)
            m_section.setAttribute(name, value);
    }
    void setElementValue(const std::string& text) override
    {
        if (!m_current.empty())
            m_text[m_current] += text;
    }
    void endElement(const std::string& name) override
    {
        m_current.clear();
        std::string text = m_text[name];
        m_text.erase(name);
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        if (--m_depth == 0)
            return;
        if (!text.empty()) {
            m_section.setActiveElement(name);
            m_section.setActiveElementValue(text);
        }
        m_section.setEndElement(name);
    }

private:
    Section& m_section;
    std::string m_current;
    std::map<std::string, std::string> m_text;
    int m_depth = 0;
};

// A fixture holding one section under test, with the log captured.
template <typename Section>
class SectionTest : public ::testing::Test {
protected:
    explicit SectionTest(std::string root) : m_root(std::move(root)) {}

    // Feeds body as the content of the section element.
    void Feed(Section& target, const std::string& body)
    {
        SectionFeeder<Section> feeder(target);
        ASSERT_EQ(feeder.Feed("<" + m_root + ">" + body + "</" + m_root + ">"), 0);
    }
    void Feed(const std::string& body) { Feed(section, body); }

    ScopedLogCapture capture;
    TestLogFront front;
    Section section;

private:
    std::string m_root;
};
