#pragma once
#include <list>
#include <memory>
#include <string>

#include <hvx/api/ClientIfcBase.h>
#include <hvx/foundation/LibraryExport.h>

class ClientIfcData;
class PreferenceInfo;

// The class an application derives from to use the library. It implements the
// callbacks of ClientIfcBase, calls attach once, issues requests and, in the
// event model (when it overrides EventAvailable), calls ProcessEvents on its
// own thread whenever EventAvailable says events wait; the callbacks then run
// on that thread.
//
// Threads, event model (you override EventAvailable). The library calls
// EventAvailable on the thread that produced the first waiting event: its
// agent-connection thread (what the agent reports), its connect thread (the
// login and its timers), its event-notification thread (after a policy or
// profile change), a headend-selection thread, or your own thread when a call
// of yours produced it (also a call made inside a callback). It may hold its
// event-queue lock meanwhile, so EventAvailable may only note that events
// wait, taking at most a lock of your own that your threads never hold while
// they call into the library. Every other callback runs on the thread that
// calls ProcessEvents, inside that call, one at a time; a call you make from
// a callback queues what it produces, and the same ProcessEvents delivers it
// after your callback has returned. This is the model for programs with a
// user interface: every callback runs on the thread that owns the interface.
//
// Threads, non-event model (you do not override EventAvailable). There is
// no ProcessEvents to call. A callback runs on the thread that produced its
// event:
// - the agent-connection thread for what the agent reports: its states
//   (Connecting and Connected of a tunnel coming up, Disconnected when it
//   goes), notices, statistics and its own prompts;
// - your thread, inside your call, for what that call produces: connect()
//   runs the whole login on your thread and returns only when it has ended
//   (the gateway exchange, every UserPromptCB, the library's own states such
//   as Connecting once the login is complete or Disconnected when it fails,
//   and the hand-over to the agent); so do UserSubmit() (the rest of the
//   login after that form), cancel() and disconnect() for their states and
//   notices. Answer a prompt inside UserPromptCB, or from another thread of
//   yours while connect() waits for the answer;
// - the library's connect thread for what its timers and its own reconnects
//   produce: the end of a login left unanswered too long, single sign-on
//   polls, the new login after a quarantined session's Reconnect or after a
//   certificate was enrolled (its forms included);
// - its event-notification and headend-selection threads for what they
//   produce (the state after a rebuild, the selection's result).
// Callbacks never run at the same time: while one runs, an event produced
// on another thread is delivered by the thread running the current callback,
// right after it returns, or while a call made in it waits for the tunnel's
// downloader, which may run on after the agent's Connected (so that event
// arrives on that thread instead). A callback may therefore also come inside
// a call you make from a callback, on your own thread: StateCB inside the
// UserSubmit() you call in UserPromptCB, for instance. Your callbacks need
// their own locking for what they share with your other threads. A program
// with a window must not block its interface thread this way: use the event
// model.
//
// Either model: a refusal during attach() (a failed code-signature check,
// FIPS start-up) calls NoticeCB (and ExitNoticeCB) directly on the thread
// calling attach(), and a connect() refused because the connect capability was
// not requested calls NoticeCB on the calling thread before it returns.
//
// Order. Items of one kind come in the order they were produced, and states
// and notices together: a notice produced before a state comes before it. A
// state's own notices ("Establishing VPN session...", "Connected to ...") come
// right after it, before any later state or notice, whichever thread produces
// that one; "Connected to ..." comes once, with the first Connected that can
// name the gateway. Otherwise the most urgent kind goes first (exit notice,
// window hint, states and notices, prompt, service ready, statistics, and the
// rest), and a Disconnected that comes while a prompt waits is delivered (with
// what was produced after it) after that prompt.
//
// What a callback may call: any public operation of this class (on your
// thread the call re-enters the lock at once; on a library thread it takes
// none), and detach() or deleting its client as Lifetime below says. Never
// call the library while holding a lock of your own that a callback takes (a
// callback must not hold one either when it calls the library): the call may
// deliver callbacks on your thread, or wait for a library thread whose
// callback waits for your lock. Nor may a callback wait for one of your
// threads that is itself waiting for the library.
//
// Agent connection. attach() of an ordinary client (every type but
// CLIENT_TYPE_MGMT) succeeds even when the agent service cannot be reached,
// and the library keeps trying in the background: 2, 2, 2, 5, 10, 20 and 40 s
// after each failed attempt, then every 60 s, with the notices "No connection
// to VPN service. Reattaching..." before an attempt and "... Reattach failed."
// after it ("Lost connection ..." once a connection was lost). An agent that
// goes away later is sought on the same schedule; a successful attempt starts
// it over. A management client does not retry: its attach() fails when the
// agent cannot be reached. A failed first attempt is reported through StateCB
// as Disconnected. ServiceReadyCB still follows that attach and
// isVPNServiceAvailable() stays true: both say that this client is attached,
// not that the agent answers. An agent that goes away later is reported within
// about a second, whatever tunnel state you were told, as Disconnected with
// the notice "Lost connection to VPN service.". While the agent is away
// isConnected() is false, no statistics come, isAvailable() still answers from
// the preferences alone, and connect() is refused with the notice "Connect
// capability is unavailable because the VPN service is unavailable.". StateCB
// alone tells that the agent is back: the first state it reports after a
// re-attach is delivered even when it equals the last one you heard, and it
// stands (Connected again, with "Connected to <host>.", when the tunnel
// survived). No notice says that the agent is back.
//
// Every public operation holds "App API Access" shared for its whole length
// (ProcessEvents with priority), so a rebuild of the internals after a policy
// or profile change happens between two public calls. Calls from the
// library's own threads take no lock.
//
// Lifetime. A refused attach() may be tried again (another client of the
// process may have detached meanwhile). detach() ends what the library does
// for this object, for good, also after a refused attach(): once it returns
// no callback runs (one running on another thread is waited for; one running
// on the calling thread ends when it returns), and attach() is refused.
// Until then the library may call the overrides at any time, from
// its own threads in the non-event model. So call detach() first in your
// destructor, in the most derived class, before anything your callbacks use
// is destroyed: ~ClientIfc detaches too, but only after your part of the
// object is gone. A detach() from another thread ends an attach() still
// waiting for the agent (that attach returns false). A callback delivered by
// ProcessEvents may call detach() or delete its own client (it must then
// return at once); a callback run on a library thread (non-event model) may
// detach but never delete the client, and EventAvailable may do neither.
class HVX_EXPORT ClientIfc : private ClientIfcBase {
public:
    ClientIfc();
    ~ClientIfc() override;

    // Attaches this client to the agent service; call it once.
    // - type: what kind of client this is. CLIENT_TYPE_GUI for a program with
    //   a user interface, CLIENT_TYPE_CLI for a command-line program (both
    //   ordinary clients), CLIENT_TYPE_GUI_SBL for a user interface started
    //   before logon, CLIENT_TYPE_MGMT for a management-tunnel client (its
    //   attach is refused when it asks for full capabilities; it does not
    //   re-attach).
    // - requestFullCapabilities: true asks the agent for the connect
    //   capability, which connect(), setNewTunnelGroup() and answering the
    //   login need; only one attached client holds it at a time. With false
    //   the client can watch (states, statistics, notices) but connect() is
    //   refused: it returns false and NoticeCB says "Connect capability is
    //   unavailable. The function was not requested by this application. ..."
    //   before connect() returns. hasFullCapabilities() tells what was granted.
    // - suppressAutoConnect: false lets the attach connect to the default host
    //   at once when the AutoConnectOnStart preference is on; true leaves
    //   that to your own connect() (a connection the agent asks for still
    //   starts). A program that connects when its user asks passes true.
    // True when attached, also while the agent service is still being sought
    // (see Agent connection), and at once when already attached. False when refused:
    // after detach(), when the ServiceDisable preference disables the VPN, the
    // preferences cannot be loaded, local policy requires a signed application
    // and this one is not, FIPS mode cannot be started, a management client
    // cannot reach the agent, a detach() from another thread ended it, or
    // another client of this process is attached: one client at a time per
    // process, from its attach() until its detach() or deletion (the refused
    // client hears an error notice saying so).
    // Blocks until the first attempt to reach the agent has ended: at once when
    // nothing listens on the agent's port, at most about 10 s when the agent
    // takes the connection but does not answer (in the event model, plus the
    // start of the library's connect thread). It calls your EventAvailable once
    // on the calling thread to learn which model you run, so do not hold a lock
    // there that EventAvailable takes.
    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect);
    // Final, and first in your destructor: see Lifetime above. It does not
    // disconnect: a tunnel the agent has up stays up, also after your program
    // ends, and a client that attaches later hears Connected. To end it, call
    // disconnect() and wait for Disconnected first. It first ends
    // the waits of a login under way (one running inside a callback on
    // another thread of yours then returns soon). Called on your own thread
    // it waits for this client's library threads to end (the agent
    // connection's, the connect thread and the event-notification thread).
    // Called from a callback running on a library thread it only tells them
    // to end; the destructor waits for them. Another client of this process
    // can attach once this one's threads have ended and no login runs on one
    // of your calls any more: at once after a detach() on your own thread
    // outside such a call, else from the deletion of this client.
    void detach();
    bool hasFullCapabilities();
    // Whether the agent reports an active tunnel. False before attach(), after
    // detach() and while the agent service cannot be reached; then, unless
    // quiet, the library also posts (once) the notice that it cannot contact
    // the VPN service.
    bool isConnected(bool quiet);
    // True from a successful attach() until detach(), also while the agent
    // service is away and being sought: it says this client is attached.
    bool isVPNServiceAvailable();
    bool isOperatingMode(OperatingMode mode);
    std::list<std::string> getHostNames();
    std::string getDefaultHostName();
    // Starts a connection to host (a host name of the profiles, or an address).
    // True when the attempt started; its course is reported through StateCB,
    // NoticeCB and UserPromptCB (see Logging in below). False when refused at
    // once. Most refusals come with a notice that says why (no connect
    // capability, an empty host, a request already running, the agent away or
    // busy with a request of its own, a host that Always On does not allow, a
    // tunnel already up): it has been delivered by the time connect() returns
    // in the non-event model, and in the event model it waits for your next
    // ProcessEvents, except a connect capability this client did not request
    // (attach), which NoticeCB reports before connect() returns. Three come
    // without one:
    // - this client is not attached: before attach(), after a refused attach()
    //   and after detach(). No callback comes then; isVPNServiceAvailable()
    //   is false, and the log says "Called when API service not ready.". (Its
    //   Disconnected state waits, and comes after a later successful attach().)
    // - automatic headend selection must pick the host first: StateCB reports
    //   Disconnected, and the connection starts by itself once the selection
    //   has ended.
    // - the library could not start the request: StateCB reports Disconnected
    //   and the log says "ConnectMgr::connectRequest failed".
    bool connect(std::string host);
    bool connect(std::string host, unsigned int reason);
    // Logging in. The gateway's forms reach UserPromptCB as a ConnectPromptInfo
    // (prompt type CONNECT_PROMPT_CREDENTIALS): its entries (getListPromptEntry,
    // getPromptEntry by name) are the inputs the gateway asks for, named
    // PromptEntry::Username, PromptEntry::Password, PromptEntry::GroupList and
    // so on. Fill the entries of that very object with PromptEntry::setValue
    // and call UserSubmit(); the library sends the answer on. The reference
    // stays valid until UserSubmit(), the next UserPromptCB or detach(),
    // whichever comes first: answer inside the callback, or keep it and
    // answer later from your thread (event model: from the thread that calls
    // ProcessEvents), but never touch it afterwards. hasAuthenticationError()
    // on a new form means the gateway refused the last answer. A tunnel group
    // is chosen in one of three ways: set the GroupList entry's value to one
    // of its options (getValueOptions) before UserSubmit(); call
    // setTunnelGroup(group) on the prompt set, which also applies the group's
    // rules to the user-name and password entries; or call
    // setNewTunnelGroup(group), which asks the gateway for that group's form
    // (a new UserPromptCB follows). To give up, call setCanceled(true) on the
    // prompt set and UserSubmit(), or call cancel(): the login ends and the
    // state returns to Disconnected. Once the login is complete the state is
    // Connecting until the agent reports the tunnel up (Connected) or down
    // (Disconnected); an agent that has not reported 180 s after it took the
    // session ends the attempt as a failure (a notice, then Disconnected).
    // examples/login is a complete program.
    bool setNewTunnelGroup(const std::string& group);
    void disconnect();
    void disconnect(VPNDisconnectReason reason);
    // Ends the login under way (see Logging in), also the one a connect()
    // on another thread is still starting. Once the agent has reported the
    // tunnel up it disconnects: Disconnecting now, Disconnected when the
    // agent has ended the tunnel.
    void cancel();
    // Statistics. The library keeps the figures the agent reported last (the
    // session's counters and times, addresses, modes, routes and firewall
    // rules) and never asks the agent for them. StatsCB brings a copy each
    // time they change: with the tunnel's states (at Connected once the
    // session's description has arrived), with every set of counters the
    // agent sends once the session is known, and at Disconnected twice (the
    // session's last figures, then cleared ones: counters 0, time 00:00:00).
    // How often the agent sends counters is its own choice, so to show them
    // on a clock, call getStats() on a timer of yours. In the event model a
    // newer copy replaces one not yet delivered.
    // - getStats(): StatsCB with the figures kept now (event model: at your
    //   next ProcessEvents), also while delivery is stopped; nothing goes to
    //   the agent.
    // - stopStats(), startStats(): the deliveries above off and on again
    //   (on from attach(); the figures are kept up to date meanwhile). A
    //   rebuild after a policy or profile change turns them on.
    // - resetStats(): asks the agent to set its counters to 0, unless the
    //   tunnel is down or going down (then nothing is sent); the figures
    //   change when the agent reports them.
    // - exportStats(path): writes the full report, the system's version, its
    //   interfaces and routes to the file path; an empty path logs the short
    //   report instead.
    // Each value is a text read by its label (VPNStats::BytesSent and the
    // rest, exactly as written): counters in decimal, "Time Connected: " as
    // hh:mm:ss (dd:hh:mm:ss from a day on), "Session Disconnect: " as "2 Hours
    // 5 Minutes Remaining", "Less Than 1 Minute Remaining", "Session Expiring"
    // or "None", and "Not Available" for what was not reported yet.
    // `out << stats` writes the full report (states, counters, protocols,
    // tunnel modes, routes, firewall rules), stats.StreamStats(out) the short
    // one (counters and times): a version line, "VPN Stats", then one line
    // per value, "    <label> <value>".
    void getStats();
    void resetStats();
    void startStats();
    void stopStats();
    void exportStats(const std::string& path);
    void getState();
    // Submits the prompt set delivered to UserPromptCB (see Logging in).
    void UserSubmit();
    // Event model: delivers every waiting event on the calling thread, one
    // callback at a time, the most urgent kind first (exit notice, window
    // hint, state, notice, prompt, service ready, statistics, and the rest).
    // Call it whenever EventAvailable has said events wait.
    void ProcessEvents();
    void setBannerResponse(bool accept);
    void setPreConnectReminderResponse();
    void setCertBlockedResponse(bool accept);
    void setCertWarningResponse(bool accept, bool import);
    void setLastVpnError(VPNError error);
    // The code a few login failures leave behind, for the application that
    // wants more than the notice: 401 when the gateway asked for a client
    // certificate and none could be offered, 400 when it refused the one
    // offered (402 when that one had expired, 403 when it was not yet valid),
    // 101 when the gateway's form came back with its error 91. connect() sets
    // it back to 0, and so do Connected and a certificate installed by an
    // enrollment. Every other failure (a refused connect(), an unreachable
    // gateway or agent, a cancelled login, credentials the gateway refused
    // with another error) leaves it 0: 0 does not mean success, the notices
    // and states say what happened. 1 when the library refused the call
    // itself (the client being torn down).
    VPNError getLastVpnError();
    // False when the ServiceDisable preference disables the VPN; it reads the
    // preferences only and does not ask the agent.
    bool isAvailable();
    std::string getConnectHost();
    bool isConnectRequestActive();
    // A copy of the user-controllable preferences; changing it changes
    // nothing until it is handed to savePreferences. Empty when refused.
    std::shared_ptr<PreferenceInfo> getPreferences();
    unsigned int getPreferencesCount();
    bool savePreferences(const std::shared_ptr<PreferenceInfo>& preferences);

#ifdef HVX_TEST_HOOKS
    // Test build only, and never exported: the "App API Access" lock, so
    // tests can hold it.
    HVX_HIDDEN std::shared_ptr<CSharedAccessLock> GetAppApiAccessLockForTesting() const;
#endif

protected:
    // The application's callbacks, declared with their defaults in
    // ClientIfcBase; the derived class overrides them and may call a default.
    using ClientIfcBase::BannerCB;
    using ClientIfcBase::CertBlockedCB;
    using ClientIfcBase::CertWarningCB;
    using ClientIfcBase::deliverWebLaunchHostCB;
    using ClientIfcBase::EventAvailable;
    using ClientIfcBase::ExitNoticeCB;
    using ClientIfcBase::NoticeCB;
    using ClientIfcBase::PreConnectReminderCB;
    using ClientIfcBase::ServiceReadyCB;
    using ClientIfcBase::ServiceStatusCB;
    using ClientIfcBase::StateCB;
    using ClientIfcBase::StatsCB;
    using ClientIfcBase::UserPromptCB;
    // The hints and reasons it brings are named, with their meaning, in
    // WMHint and WMHintReason (<hvx/apitypes/ApiTypes.h>).
    using ClientIfcBase::WMHintCB;

private:
    // Hands an agent notification to ClientIfcData, without a lock.
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification) override;

    std::unique_ptr<ClientIfcData> m_pClientIfcData;
};
