/*
 * Turns the command line and script text into a SimOptions object. ParseOptions reads all
 * arguments first, then parses the script file, the --send lines and the --before-state lines,
 * each through ParseScriptLine, which appends one ScriptStep per command. The script functions and
 * ParseOptions return false with a message in error at the first problem, and what they filled in
 * up to then stays, so a caller should drop the result on failure.
 */
#include "agent-sim/SimOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// A whole decimal number within [0, max]; nothing else passes.
bool ParseNumber(const std::string& text, unsigned max, unsigned& value)
{
    // Ten digits at most reach 9999999999, which fits unsigned long long, so strtoull cannot
    // overflow. The digit check also keeps out signs and blanks, which strtoull would accept: "-1"
    // would wrap to a huge number.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed > max)
        return false;
    // Written on success only, so a refused text leaves the caller's default in place.
    value = static_cast<unsigned>(parsed);
    return true;
}

// "REASON[:COUNT]", both above 0: a reason of 1-65535 for the first COUNT (0: all).
bool ParseFailure(const std::string& text, unsigned& reason, unsigned& count)
{
    // Without a colon, substr(0, npos) is the whole text and count keeps the caller's value. "7:2"
    // gives reason 7 and count 2, while "7:" and "7:0" are refused; leaving the count out is the
    // way to ask for all.
    const size_t colon = text.find(':');
    return ParseNumber(text.substr(0, colon), 0xFFFF, reason) && reason != 0 &&
           (colon == std::string::npos || (ParseNumber(text.substr(colon + 1), 1000, count) && count != 0));
}

// The requests the simulator answers with a message of their own.
bool IsAnswered(unsigned id)
{
    // --late-answer and --no-answer refuse any other id. The usage text repeats this list, so
    // change both together.
    return id == 17 || id == 19 || id == 23 || id == 43;
}

// Returns false in every case, so a caller can set the message and leave in one statement.
bool Fail(std::string& error, const std::string& text)
{
    error = text;
    return false;
}
} // namespace

// Defaults and ranges are typed into this text by hand. They repeat the initial values in
// SimOptions and the limits in ParseOptions, so a change there needs one here.
const char* Usage()
{
    return "usage: hvx-agent-sim [options]\n"
           "The agent's side of the IPC for tests: listens on 127.0.0.1:29754, prints\n"
           "\"hvx-agent-sim ready 127.0.0.1:29754\" once it accepts connections, and logs\n"
           "every frame as one JSON line.\n"
           "  --log PATH             frame log (default: standard output)\n"
           "  --state N              session state before any connect (0-9, default 4)\n"
           "  --policy N             active client policy in registration replies (default 0)\n"
           "  --script PATH          script run once the first state request is answered\n"
           "  --send LINE            one script line, run after the script file (repeatable)\n"
           "  --before-state LINE    one script line (no wait), sent just before the first state answer (repeatable)\n"
           "  --delay-ms N           hold everything the simulator sends for N ms\n"
           "  --disconnect-ms N      a disconnect command's Disconnected comes N ms after Disconnecting (100)\n"
           "  --connected-ms N       a walk's Connected comes N ms after its Connecting (100)\n"
           "  --drop-after N         close a connection once N frames came in on it\n"
           "  --bad-header-length    answer state requests with header length 25\n"
           "  --refuse-key-exchange  close a connection when its key-exchange answer comes\n"
           "  --offer-key BITS[:EXP] the key exchange offers an RSA key of BITS bits (512-8192) and public\n"
           "                         exponent EXP (3-65537, odd; default 65537) instead of 2048 bits\n"
           "  --kept-keys DIR        take the key pairs an earlier run left in DIR; make and leave them there\n"
           "                         when there are none\n"
           "  --full-session         describe a split-include session with routes and firewall rules\n"
           "  --lifetime-ms N        exit after N ms (default: at SIGTERM or SIGINT)\n"
           "  --connect-host-answer HOST  answer connect-host requests (23) naming HOST\n"
           "  --connect-host-stop REASON[:COUNT]  the first COUNT (default all) connect-host answers stop the\n"
           "                         attempt with REASON (1-255)\n"
           "  --start-failure REASON[:COUNT]  the first COUNT (default all) start parameters fail: a connect\n"
           "                         failure (30) with REASON, Connecting, then Disconnected\n"
           "  --quarantined N        the sessions of the first N start parameters are quarantined\n"
           "  --secondary-address ADDR  connect-host answers carry ADDR as the secondary address\n"
           "  --downloader-signal PATH  once PATH exists (the downloader runs), ask for its arguments\n"
           "  --downloader-request ID  that request is 25 (default) or 38 (management tunnel)\n"
           "  --downloader-ask-ms N  ask for the downloader's arguments N ms after it runs (0)\n"
           "  --downloader-failure REASON[:COUNT]  the tunnels the first COUNT (default all) downloader\n"
           "                         arguments start fail as --start-failure says\n"
           "  --late-answer ID:MS    hold the first answer to request ID (17, 19, 23, 43) MS ms more\n"
           "  --no-answer ID         never answer request ID (17, 19, 23, 43)\n"
           "  --preference-ack N     acknowledge preference updates with N (default 0)\n"
           "  --notices-every-ms N   from the first state answer on, a user message every N ms\n"
           "  --start-answer HOW     after start parameters: connected (default), at-once, disconnected, none\n"
           "  --ikev2-script PATH    after start parameters of VPN type 2: relay this IKEv2 login\n"
           "  --help                 this text\n"
           "Script lines: wait MS | state N | session-info | statistics |\n"
           "              user-message KIND TEXT... | event CODE [RESTART] |\n"
           "              ack ID VALUE | terminate REASON [DELAY_MS] | local-lan |\n"
           "              service-fault TYPE STATUS | connect-failure REASON |\n"
           "              initiate-connect | host-selection | scep-status N |\n"
           "              scep-info-request HOST [PROFILE] | scep-await |\n"
           "              scep-import CERT_PEM KEY_PEM | scep-expiry THUMBPRINT |\n"
           "              scep-delete THUMBPRINT | proxy-auth SERVER [REALM]\n";
}

// Splits the line into words, then looks for the branch whose command, argument count and ranges
// all fit. The step is appended after that match, so a refused line leaves steps as it was.
bool ParseScriptLine(const std::string& line, std::vector<ScriptStep>& steps, std::string& error)
{
    std::istringstream words(line);
    std::string command;
    // Leading blanks are skipped before the test, so an indented comment works. A '#' later in the
    // line is an ordinary word: "wait 5 # pause" has too many arguments and fails.
    if (!(words >> command) || command[0] == '#')
        return true;
    std::vector<std::string> args;
    std::string word;
    if (command == "user-message") {
        // A kind, then the rest of the line is the text.
        std::string text;
        if (words >> word)
            args.push_back(word);
        // Takes the rest of the line with its inner spacing intact; the trim then removes the
        // outer blanks and the carriage return of a CRLF file. "user-message 3 Hello  there" gives
        // the arguments "3" and "Hello  there". A text of blanks adds no argument, and the count
        // check below refuses the line.
        std::getline(words, text);
        const size_t from = text.find_first_not_of(" \t");
        const size_t to = text.find_last_not_of(" \t\r");
        if (from != std::string::npos)
            args.push_back(text.substr(from, to - from + 1));
    } else {
        while (words >> word)
            args.push_back(word);
    }

    ScriptStep step;
    // A missing argument counts as a bad number. The result goes straight into the step, so a
    // branch can fail after writing step.first; that value goes nowhere, as no other branch
    // accepts the same command and the line ends in the error.
    auto number = [&](size_t index, unsigned max, unsigned& out) {
        return index < args.size() && ParseNumber(args[index], max, out);
    };
    if (command == "wait" && args.size() == 1 && number(0, 600000, step.first)) {
        step.kind = ScriptStep::WAIT;
    } else if (command == "state" && args.size() == 1 && number(0, 9, step.first)) {
        step.kind = ScriptStep::STATE;
    } else if (command == "session-info" && args.empty()) {
        step.kind = ScriptStep::SESSION_INFO;
    } else if (command == "statistics" && args.empty()) {
        step.kind = ScriptStep::STATISTICS;
    } else if (command == "user-message" && args.size() == 2 && number(0, 10, step.first) && step.first >= 1) {
        // number() checks just the upper limit, so the condition excludes 0 itself and leaves
        // kinds 1 to 10.
        step.kind = ScriptStep::USER_MESSAGE;
        step.text = args[1];
    } else if (command == "event" && (args.size() == 1 || args.size() == 2) && number(0, 0xFFFF, step.first) &&
               (args.size() == 1 || number(1, 0xFFFF, step.second))) {
        // Without a restart reason, second keeps its initial 0, the same as giving 0 explicitly.
        step.kind = ScriptStep::EVENT;
    } else if (command == "ack" && args.size() == 2 && number(0, 255, step.first) &&
               (step.first == 3 || step.first == 12 || step.first == 18) && number(1, 0x7FFFFFFF, step.second)) {
        // Three ids can be acknowledged, and the value limit keeps it within the positive range of
        // a signed 32-bit number.
        step.kind = ScriptStep::ACK;
    } else if (command == "terminate" && (args.size() == 1 || args.size() == 2) && number(0, 0xFFFF, step.first) &&
               (args.size() == 1 || number(1, 600000, step.second))) {
        // The delay is optional and stays 0 when left out; 600000 ms, ten minutes, is the longest
        // accepted.
        step.kind = ScriptStep::TERMINATE;
    } else if (command == "dnldr-args" && (args.empty() || (args.size() == 1 && args[0] == "mgmt"))) {
        step.kind = ScriptStep::DNLDR_ARGS_REQUEST;
        // The same two request ids that --downloader-request accepts.
        step.first = args.empty() ? 25 : 38;
    } else if (command == "user-auth" && args.size() == 1 && number(0, 7, step.first)) {
        step.kind = ScriptStep::USER_AUTH;
    } else if (command == "redirect" && (args.size() == 2 || args.size() == 3)) {
        step.kind = ScriptStep::REDIRECT;
        step.text = args[0];
        // A step has two text fields, so the second and third words share one, joined by a comma:
        // "redirect a b c" gives text "a" and profile "b,c". With two words there is no comma.
        step.profile = args[1] + (args.size() == 3 ? "," + args[2] : "");
    } else if (command == "cert-expiry" && args.size() == 1) {
        step.kind = ScriptStep::CERT_EXPIRY;
        step.text = args[0];
    } else if (command == "local-lan" && args.empty()) {
        step.kind = ScriptStep::LOCAL_LAN;
    } else if (command == "service-fault" && args.size() == 2 && number(0, 0xFFFF, step.first) &&
               number(1, 1, step.second)) {
        // The upper limit of 1 makes the status a plain 0 or 1.
        step.kind = ScriptStep::SERVICE_FAULT;
    } else if (command == "connect-failure" && args.size() == 1 && number(0, 0xFFFF, step.first)) {
        step.kind = ScriptStep::CONNECT_FAILURE;
    } else if (command == "initiate-connect" && args.empty()) {
        step.kind = ScriptStep::INITIATE_CONNECT;
    } else if (command == "host-selection" && args.empty()) {
        step.kind = ScriptStep::HOST_SELECTION;
    } else if (command == "scep-status" && args.size() == 1 && number(0, 0xFFFF, step.first)) {
        step.kind = ScriptStep::SCEP_STATUS;
    } else if (command == "scep-info-request" && (args.size() == 1 || args.size() == 2)) {
        step.kind = ScriptStep::SCEP_INFO_REQUEST;
        step.text = args[0];
        step.profile = args.size() == 2 ? args[1] : std::string();
    } else if (command == "scep-await" && args.empty()) {
        step.kind = ScriptStep::SCEP_AWAIT;
    } else if (command == "scep-import" && (args.size() == 2 || (args.size() == 3 && args[2] == "configured"))) {
        // Arguments are split at blanks, so neither file path can contain one. The third word must
        // be exactly "configured"; it sets first to 1.
        step.kind = ScriptStep::SCEP_IMPORT;
        step.text = args[0];
        step.profile = args[1];
        step.first = args.size() == 3 ? 1 : 0;
    } else if ((command == "scep-expiry" || command == "scep-delete") && args.size() == 1) {
        // Both commands take a single thumbprint and differ in the kind alone.
        step.kind = command == "scep-expiry" ? ScriptStep::SCEP_EXPIRY : ScriptStep::SCEP_DELETE;
        step.text = args[0];
    } else if (command == "proxy-auth" && (args.size() == 1 || args.size() == 2)) {
        step.kind = ScriptStep::PROXY_AUTH;
        step.text = args[0];
        step.profile = args.size() == 2 ? args[1] : std::string();
    } else {
        // An unknown command, a wrong number of words and a value out of range all end here,
        // "state 10" for one. The whole line is quoted because the cause is not told apart.
        return Fail(error, "bad script line: " + line);
    }
    steps.push_back(step);
    return true;
}

// Appends to the steps already in the list and stops at the first bad line, with the steps of the
// lines before it left in place.
bool LoadScriptFile(const std::string& path, std::vector<ScriptStep>& steps, std::string& error)
{
    std::ifstream in(path);
    if (!in)
        return Fail(error, "cannot read the script " + path);
    for (std::string line; std::getline(in, line);) {
        if (!ParseScriptLine(line, steps, error))
            return false;
    }
    return true;
}

// Works in two passes: the loop stores plain values and collects script text, and the part after
// it parses that text. The position of --script, --send and --before-state among the other options
// therefore makes no difference, while repeated --send lines keep their own order.
bool ParseOptions(int argc, char** argv, SimOptions& options, std::string& error)
{
    std::vector<std::string> sends;
    std::vector<std::string> early;
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i past the value, so the loop does not read it as an option. Whatever comes next
        // is taken, even with leading dashes: "--log --help" logs to a file named "--help". At the
        // end of the arguments it returns false and leaves out unchanged.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        auto numeric = [&](unsigned max, unsigned& out) {
            std::string text;
            return value(text) && ParseNumber(text, max, out);
        };
        // Starts empty for each argument, so a missing value reaches the number checks as an empty
        // string, which ParseNumber refuses.
        std::string text;
        bool ok = true;
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--log")
            ok = value(options.logPath);
        else if (arg == "--state")
            ok = numeric(9, options.initialState);
        else if (arg == "--policy")
            ok = numeric(UINT_MAX, options.activeClientPolicy);
        else if (arg == "--script")
            ok = value(scriptPath);
        else if (arg == "--send") {
            // A missing value still pushes an empty line, but ok is then false and the function
            // returns before the line is parsed.
            ok = value(text);
            sends.push_back(text);
        }
        else if (arg == "--before-state") {
            ok = value(text);
            early.push_back(text);
        }
        else if (arg == "--delay-ms")
            ok = numeric(600000, options.delayMs);
        else if (arg == "--disconnect-ms")
            ok = numeric(600000, options.disconnectMs);
        else if (arg == "--connected-ms")
            ok = numeric(600000, options.connectedMs);
        else if (arg == "--downloader-ask-ms")
            ok = numeric(600000, options.downloaderAskMs);
        else if (arg == "--downloader-failure")
            ok = ParseFailure(value(text) ? text : std::string(), options.downloaderFailureReason,
                              options.downloaderFailureCount);
        else if (arg == "--drop-after")
            ok = numeric(UINT_MAX, options.dropAfter);
        else if (arg == "--bad-header-length")
            options.badHeaderLength = true;
        else if (arg == "--refuse-key-exchange")
            options.refuseKeyExchange = true;
        else if (arg == "--offer-key") {
            // "1024:3" offers 1024 bits with exponent 3; "1024" keeps the exponent's default of
            // 65537. An even exponent is refused because it shares the factor 2 with p-1 and has
            // no RSA private counterpart.
            const size_t colon = value(text) ? text.find(':') : std::string::npos;
            ok = !text.empty() && ParseNumber(text.substr(0, colon), 8192, options.offerKeyBits) &&
                 options.offerKeyBits >= 512;
            if (ok && colon != std::string::npos)
                ok = ParseNumber(text.substr(colon + 1), 65537, options.offerKeyExponent) &&
                     options.offerKeyExponent >= 3 && options.offerKeyExponent % 2 == 1;
        }
        else if (arg == "--kept-keys")
            ok = value(options.keptKeys) && !options.keptKeys.empty();
        else if (arg == "--full-session")
            options.fullSession = true;
        else if (arg == "--lifetime-ms")
            ok = numeric(UINT_MAX, options.lifetimeMs);
        else if (arg == "--connect-host-answer")
            ok = value(options.connectHostAnswer) && !options.connectHostAnswer.empty();
        else if (arg == "--connect-host-stop") {
            // Has the form ParseFailure reads, but the reason ends at 255 here, not 65535, so
            // "300" is refused. The count again runs from 1 to 1000, and without it the field
            // stays 0, meaning all.
            const size_t colon = value(text) ? text.find(':') : std::string::npos;
            ok = ParseNumber(text.substr(0, colon), 255, options.connectHostStopReason) &&
                 options.connectHostStopReason != 0 &&
                 (colon == std::string::npos ||
                  (ParseNumber(text.substr(colon + 1), 1000, options.connectHostStopCount) &&
                   options.connectHostStopCount != 0));
        }
        else if (arg == "--start-failure")
            ok = ParseFailure(value(text) ? text : std::string(), options.startFailureReason,
                              options.startFailureCount);
        else if (arg == "--quarantined")
            ok = numeric(1000, options.quarantinedSessions) && options.quarantinedSessions != 0;
        else if (arg == "--downloader-signal")
            ok = value(options.downloaderSignal) && !options.downloaderSignal.empty();
        else if (arg == "--downloader-request") {
            // The limit of 38 alone would let other numbers through, so the two valid ids are
            // compared as well.
            ok = numeric(38, options.dnldrRequestId) &&
                 (options.dnldrRequestId == 25 || options.dnldrRequestId == 38);
        } else if (arg == "--secondary-address")
            ok = value(options.secondaryAddress) && !options.secondaryAddress.empty();
        else if (arg == "--late-answer") {
            unsigned id = 0;
            unsigned ms = 0;
            const size_t colon = value(text) ? text.find(':') : std::string::npos;
            // Here the colon is required, since a delay has no default. "19:500" stores 500 under
            // id 19. The option can be repeated for different ids; for the same id the last one
            // counts.
            ok = colon != std::string::npos && ParseNumber(text.substr(0, colon), 255, id) && IsAnswered(id) &&
                 ParseNumber(text.substr(colon + 1), 600000, ms);
            options.lateAnswerMs[id] = ms;
        }
        else if (arg == "--no-answer") {
            unsigned id = 0;
            ok = numeric(255, id) && IsAnswered(id);
            // A set, so naming an id twice changes nothing. After a bad value the entry has no
            // effect, because the check below the chain returns false.
            options.noAnswer.insert(id);
        }
        else if (arg == "--notices-every-ms")
            ok = numeric(600000, options.noticeEveryMs) && options.noticeEveryMs != 0;
        else if (arg == "--ikev2-script") {
            std::string path;
            ok = value(path) && LoadIkev2Script(path, options.ikev2Script, error);
            // When the loader has left its own message, return at once so the general one below
            // does not replace it. A missing path leaves error empty and gets the general message.
            // This relies on error being empty when ParseOptions is called.
            if (!ok && !error.empty())
                return false;
        } else if (arg == "--start-answer")
            ok = value(options.startAnswer) &&
                 (options.startAnswer == "connected" || options.startAnswer == "at-once" ||
                  options.startAnswer == "disconnected" || options.startAnswer == "none");
        else if (arg == "--preference-ack") {
            unsigned ack = 0;
            // The limit is the largest int32_t, so the cast keeps the value and a negative
            // acknowledgement cannot be given.
            ok = numeric(INT32_MAX, ack);
            options.preferenceAck = static_cast<int32_t>(ack);
        }
        else
            return Fail(error, "unknown option " + arg);
        // One check serves the whole chain. It names the option from the copy in arg, because i
        // may already point at the value.
        if (!ok)
            return Fail(error, "missing or bad value for " + arg);
    }
    // The file comes first and the --send lines are appended to the same list, so they run after
    // it wherever they stood on the command line.
    if (!scriptPath.empty() && !LoadScriptFile(scriptPath, options.script, error))
        return false;
    for (const std::string& line : sends) {
        if (!ParseScriptLine(line, options.script, error))
            return false;
    }
    for (const std::string& line : early) {
        if (!ParseScriptLine(line, options.beforeState, error))
            return false;
    }
    // Nothing may hold up the state answer.
    for (const ScriptStep& step : options.beforeState) {
        // Checked on parsed steps, so it covers both commands that wait, "wait" and "scep-await",
        // however the line was spaced. The main script may use either.
        if (step.kind == ScriptStep::WAIT || step.kind == ScriptStep::SCEP_AWAIT)
            return Fail(error, "--before-state takes no wait");
    }
    // Reached with --help too: that option just sets a flag, so a bad argument beside it still
    // makes the call fail.
    return true;
}
