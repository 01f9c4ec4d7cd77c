/*
 * Writes one fixed debug message, keeping the stray content itself out of the log.
 */
#include "config/XmlMgr.h"

#include "foundation/CAppLog.h"

void XmlReportStrayContent(const std::string& text, const std::string& more)
{
    if (XmlHasNonBlank(text) || XmlHasNonBlank(more))
        HVX_LOG_DEBUG('E', "Called when no element is set");
}
