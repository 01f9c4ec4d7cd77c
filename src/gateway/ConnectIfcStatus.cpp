// The user-facing status texts of the gateway exchange's result codes and of
// the transport's codes it passes on.
#include "foundation/CAppLog.h"
#include "gateway/ConnectIfc.h"
#include "http/CTransport.h"

namespace {
// The fallback for a code that the table doesn't list, such as the one for a cancelled posture
// wait.
const char* const kGeneric = "Connection attempt failed.  Please try again.";
// Shared by failures on the client's side or on the way to the server, where the user can do no
// more than check the network or the PC.
const char* const kNetworkOrPc = "Connection attempt has failed due to network or PC issue.";
const char* const kInvalidHost = "Connection attempt has failed due to invalid host entry.";
// Used for failures in the exchange itself, from a refused change of host to a failed handshake,
// where another try may help.
const char* const kServerCommunication =
    "Connection attempt has failed due to server communication errors. Please retry the connection.";
// Stands for several certificate errors that differ in cause but ask the same of the user.
const char* const kUntrustedNetwork =
    "Veltrane Halvex cannot confirm it is connected to your secure gateway.  The local network may not be "
    "trustworthy.  Please try another network.";

// One row of the table. The text isn't owned: it points to a string literal, which lives as long
// as the program, so the pointer can be handed to callers.
struct StatusText {
    long code;
    const char* text;
};

// Holds the codes of the exchange and of the transport side by side. They are compared as plain
// numbers, so the two ranges must not overlap: of two rows with the same number, the earlier one
// would supply the text for both. A new code needs a row here, or it gets the generic text.
const StatusText kStatusTexts[] = {
    {CONNECTIFC_ERROR_TRANSPORT_INIT, kNetworkOrPc},
    {CONNECTIFC_ERROR_FILE_OPEN_FAILED, kNetworkOrPc},
    {CONNECTIFC_ERROR_FILE_NOT_SPECIFIED, kNetworkOrPc},
    {CTRANSPORT_ERROR_INIT, kNetworkOrPc},
    {CTRANSPORT_ERROR_SET_TIMEOUT, kNetworkOrPc},
    {CTRANSPORT_ERROR_SET_OPTION, kNetworkOrPc},
    {CTRANSPORT_ERROR_CONNECT, kNetworkOrPc},
    {CTRANSPORT_ERROR_SEND_FAILED, kNetworkOrPc},
    {CTRANSPORT_ERROR_OPEN_REQUEST, kNetworkOrPc},
    {CTRANSPORT_ERROR_SEND_REQUEST, kNetworkOrPc},
    {CTRANSPORT_ERROR_SSL_EMPTY_CACHE, kNetworkOrPc},
    {CONNECTIFC_ERROR_HOST_NOT_SPECIFIED, kInvalidHost},
    {CTRANSPORT_ERROR_INVALID_URL, kInvalidHost},
    {CONNECTIFC_ERROR_HOST_CHANGED, kServerCommunication},
    {CONNECTIFC_ERROR_HTTP_MAX_REDIRS_EXCEEDED, kServerCommunication},
    {CTRANSPORT_ERROR_EMPTY_REPLY, kServerCommunication},
    {CTRANSPORT_ERROR_SSL_HANDSHAKE, kServerCommunication},
    {CTRANSPORT_ERROR_CIPHER_LIST, kServerCommunication},
    {CONNECTIFC_ERROR_ALREADY_CONNECTED, "Internal Error (state: not idle)."},
    {CONNECTIFC_ERROR_NOT_CONNECTED, "Internal Error (state: not connected)."},
    {CONNECTIFC_ERROR_NEED_CONFIG_COOKIE, "Internal Error (missing config cookie)."},
    {CONNECTIFC_ERROR_DOWNLOADER_NOT_FOUND,
     "The Veltrane Halvex package on the secure gateway could not be located. You may be experiencing network "
     "connectivity issues. Please try connecting again."},
    {CONNECTIFC_ERROR_QDK_TOKEN_INVALID, "Posture Assessment: Failed"},
    {CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED, "Internal Error (state: not authenticated)."},
    {CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED, "Connection attempt has failed (download failed)."},
    {CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED, "HTTPS access to the gateway is not permitted due to gateway policy."},
    {CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED, "The client could not handle properly an HTTP redirect."},
    {CTRANSPORT_ERROR_HOST_RESOLUTION,
     "The client could not connect because of a secure gateway address resolution failure.  Please verify "
     "Internet connectivity and server address."},
    {CTRANSPORT_ERROR_CONNECT_FAILED, "Could not connect to server.  Please verify Internet connectivity and server "
                                      "address."},
    {CTRANSPORT_ERROR_PEER_CERT, kUntrustedNetwork},
    {CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED, kUntrustedNetwork},
    {CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON, kUntrustedNetwork},
    {CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_SBL, kUntrustedNetwork},
    {CTRANSPORT_ERROR_USER_CERT, "Internal Error (client certificate error)."},
    {CTRANSPORT_ERROR_SET_RESPONSE_HEADER, "Connection attempt has failed (error in response header)."},
    {CTRANSPORT_ERROR_SET_RESPONSE_DATA, "Connection attempt has failed (error in response data)."},
    {CTRANSPORT_ERROR_TIMEOUT, "Connection attempt has timed out.  Please verify Internet connectivity."},
    {CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT,
     "The server certificate received or its chain does not meet the requirements based on the configuration. A "
     "VPN connection will not be established."},
    {CTRANSPORT_ERROR_USER_CERT_SIGNHASH, "An error occurred performing an operation using the client certificate."},
    {CTRANSPORT_ERROR_BAD_GATEWAY,
     "Connection attempt has failed: Gateway/proxy received an invalid response from the host or was unable to "
     "contact the host. Verify the host is valid."},
    {CTRANSPORT_ERROR_CERTIFICATE_SECURITY_THREAT_DETECTED,
     "Potential security threat detected with Secure Gateway's server certificate. Connection attempt has been "
     "terminated."},
    {CTRANSPORT_ERROR_NSS_INIT_FAILED,
     "Firefox certificate libraries could not be loaded. VPN connection cannot be established."},
    {CTRANSPORT_ERROR_NO_CERT_STORE, "No certificate store has been found. VPN connection cannot be established."},
    {CTRANSPORT_ERROR_CONNECTION_AVAILABLE_BUT_NOT_ACTIVE,
     "Please establish an Internet connection. If a browser or other application opened a connections dialog "
     "window, please respond so that Veltrane Halvex can proceed."},
    {CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY,
     "Cannot connect to this gateway. Please choose another gateway and try again"},
    {CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
     "The VPN connection attempt was aborted due to server certificate pin verification failure. Please contact "
     "your network administrator."},
};

// Codes that have no text: success and the outcomes the caller handles itself.
bool HasNoText(long code)
{
    // Checked before the table, so a row added for one of these codes would have no effect. The
    // HTTP error is among them because getPackageURL can end with it after a folder wasn't found.
    return code == 0 || code == CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED || code == CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT ||
           code == CTRANSPORT_ERROR_HTTP_RETURNED_ERROR;
}
} // namespace

// Returns the user's text for a code, or null when there is none, so callers have to allow for
// null. For example, a redirect to another server while credentials are held gives
// CONNECTIFC_ERROR_HOST_CHANGED and so the server communication text. The result must not be
// freed.
const char* ConnectIfc::TranslateStatusCode(long code)
{
    // Returns before the logging below, so success and these outcomes leave no error entry in the
    // log.
    if (HasNoText(code))
        return nullptr;
    // Set before the search, so a code without a row ends with a text and not with null.
    const char* text = kGeneric;
    // A plain walk from the top is enough for a table of this size that is read once per result;
    // the rows need no sorting.
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == code) {
            text = entry.text;
            break;
        }
    }
    // Each translation writes an error entry, so calling this just to look up a text also fills
    // the log. The text goes in as an argument of "%s", so a percent sign in it would be printed
    // and not read as a format.
    CAppLog::LogReturnCode("TranslateStatusCode", __FILE__, __LINE__, 'E', "TranslateStatusCode",
                           static_cast<unsigned>(code), nullptr, "%s", text);
    return text;
}
