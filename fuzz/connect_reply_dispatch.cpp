// label: connect
// A gateway reply of any bytes through the connection manager's dispatcher,
// with and without aggregate authentication: it becomes a prompt set, and
// any document the manager answers with on its own must parse.
// One client serves every input; each input gets a manager of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/XmlIfcMgr.h"
#include "config/XmlParser.h"
#include "connect/ConnectMgr.h"
#include "gateway/ConnectIfcData.h"

namespace {

// An application that answers nothing: the dispatcher must not need one.
class SilentClient : public ClientIfcBase {
public:
    void StatsCB(VPNStats&) override {}
    void StateCB(VPNState, VPNSubState, std::string) override {}
    void BannerCB(const std::string&) override {}
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ServiceReadyCB() override {}
    void UserPromptCB(ConnectPromptInfo&) override {}
    void CertBlockedCB(const std::string&) override {}
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override {}
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>&) override {}
};

struct Application {
    SilentClient client;
    AgentIfc agent{&client};
};

void Dispatch(Application& app, const std::string& text, bool aggregate)
{
    ConnectMgr mgr(app.client, app.agent);
    if (aggregate) {
        mgr.AggAuthForTesting().m_aggAuthMarker = "1";
        mgr.AggAuthForTesting().SetAggAuthVersion(AGGAUTH_VERSION_2);
    }
    mgr.ConnectIfcDataForTesting().setHost("gw.test");
    mgr.ConnectIfcDataForTesting().setPort("4443");
    mgr.ConnectIfcDataForTesting().setResponseType(RESPONSE_FAILED);

    ConnectPromptInfo prompt{std::string()};
    std::string reply;
    bool certChosenForIke = false;
    bool nextCertReplyReady = false;
    mgr.processResponseStringFromSG(text, prompt, reply, certChosenForIke, nextCertReplyReady);
    // Every entry is read as the application would read it.
    std::string entries;
    for (const PromptEntry* entry : prompt.getListPromptEntry())
        entries += entry->getPromptName() + "=" + entry->getValue() + ";";
    if (!reply.empty()) {
        XmlIfcMgr check;
        if (XmlParser(&check, true).parseXml(reply) != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Application* const app = new Application;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Dispatch(*app, text, true);
    Dispatch(*app, text, false);
    return 0;
}
