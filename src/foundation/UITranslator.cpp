/*
 * Both variants pass the text to MsgCatalog, one filling a local string, the other the object's
 * member.
 */
#include "foundation/UITranslator.h"

#include "foundation/MsgCatalog.h"

std::string UITranslator::Translate(const char* text)
{
    std::string translated;
    MsgCatalog::getMessage(text, translated);
    return translated;
}

std::string UITranslator::translate(const char* text)
{
    MsgCatalog::getMessage(text, m_translated);
    return m_translated;
}
