#pragma once
// Sends libxml2's generic messages on this thread to handler for the scope and
// puts back whatever handler and context the thread had before: a library
// restores what it changes.
#include <libxml/globals.h>
#include <libxml/xmlerror.h>

class ScopedXmlGenericError {
public:
    ScopedXmlGenericError(void* context, xmlGenericErrorFunc handler)
        : m_handler(xmlGenericError), m_context(xmlGenericErrorContext)
    {
        xmlSetGenericErrorFunc(context, handler);
    }
    ~ScopedXmlGenericError() { xmlSetGenericErrorFunc(m_context, m_handler); }
    ScopedXmlGenericError(const ScopedXmlGenericError&) = delete;
    ScopedXmlGenericError& operator=(const ScopedXmlGenericError&) = delete;

private:
    xmlGenericErrorFunc m_handler;
    void* m_context;
};
