#pragma once
#include <cstdint>

// Every message exchanged with the agent is named by an id (frame byte 25)
// and carries a type (bits 0-4 of frame byte 24); each message class writes
// and checks the type its id has in the catalogue below.
enum IPC_MESSAGE_ID : uint32_t {
    IPC_MSG_MESSAGE_TYPE_BITMAP = 0,
    IPC_MSG_STARTPARMS = 1,
    IPC_MSG_LAUNCH_CLIENT_APP = 2,
    IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT = 3,
    IPC_MSG_STATISTICS = 4,
    IPC_MSG_USER_MESSAGE = 5,
    IPC_MSG_PROXYAUTH = 6,
    IPC_MSG_LOCALLAN = 7,
    IPC_MSG_BAD_VPN_CONFIG = 8,
    IPC_MSG_ACK_DOWNLOADERRESULT = 9,
    IPC_MSG_CMD_RESETSTATS = 10,
    IPC_MSG_CMD_DISCONNECT = 11,
    IPC_MSG_ACK_DEPOT_INCAPABLE = 12,
    IPC_MSG_IPC_CLOSING = 13,
    IPC_MSG_CERTIFICATE_AUTH = 14,
    IPC_MSG_STATE = 15,
    IPC_MSG_SESSION_INFO = 16,
    IPC_MSG_PREFERENCE_UPDATE = 17,
    IPC_MSG_ACK_AGENT_PREFUPDT_RESULT = 18,
    IPC_MSG_CONNECTIFCDATA = 19,
    IPC_MSG_API_CMD_INITIATE_CONNECT = 20,
    IPC_MSG_NAPT_CONNECT_FAILURE = 21,
    IPC_MSG_API_CMD_HOST_SELECTION = 22,
    IPC_MSG_NAPT_CONNECT_HOST = 23,
    IPC_MSG_USER_AUTHENTICATION = 24,
    IPC_MSG_REQUEST_DNLDR_ARGS = 25,
    IPC_MSG_DOWNLOADER_ARGS = 26,
    IPC_MSG_SCEP = 27,
    IPC_MSG_REDIRECT = 28,
    IPC_MSG_KEY_EXCHANGE = 29,
    IPC_MSG_CONNECT_FAILURE = 30,
    IPC_MSG_NAAT_SCEP_INITIATE = 31,
    IPC_MSG_NAPT_CONNECT_CANCELED = 32,
    IPC_MSG_DOWNLOADER_PROGRESS = 33,
    IPC_MSG_API_CMD_WARN_CERT_EXPIRY = 34,
    IPC_MSG_RETIRED_001 = 35,
    IPC_MSG_RETIRED_002 = 36,
    IPC_MSG_NAPT_LOCAL_POLICY_UPDATE = 37,
    IPC_MSG_REQUEST_DNLDR_ARGS_MGMT = 38,
    IPC_MSG_DOWNLOADER_PROMPT = 39,
    IPC_MSG_DOWNLOADER_PROMPT_RESPONSE = 40,
    IPC_MSG_MINOR_DOWNLOADER_OP_REQUEST = 41,
    IPC_MSG_MINOR_DOWNLOADER_OP_RESPONSE = 42,
    IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN = 43,
    IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE = 44,
    IPC_MSG_EVENT_NOTIFICATION = 45,
    IPC_MSG_SERVICE_FAULT = 46,
    IPC_MSG_ID_MAX = 255,
};

// Message types 0 to 31; bit n of a registration bitmap stands for type n.
enum IPC_MESSAGE_TYPE : uint32_t {
    IPC_MSG_TYPE_MAX = 31,
};

// The tunnel a connection serves.
enum VPN_TUNNEL_SCOPE : uint32_t {
    VPN_TUNNEL_SCOPE_USER = 0,
    VPN_TUNNEL_SCOPE_MANAGEMENT = 1,
    VPN_TUNNEL_SCOPE_UNDEFINED = 2,
};

// How the user authenticates in an IKEv2 exchange (host profiles, start
// parameters, connection records, user authentication).
enum USER_AUTH_METHOD : uint32_t {
    USER_AUTH_METHOD_UNKNOWN = 0,
    USER_AUTH_METHOD_IKE_RSA = 3,
    USER_AUTH_METHOD_IKE_ECDSA = 4,
    USER_AUTH_METHOD_EAP_MD5 = 5,
    USER_AUTH_METHOD_EAP_MSCHAPV2 = 6,
    USER_AUTH_METHOD_EAP_GTC = 7,
    USER_AUTH_METHOD_STANDARD = 8,
};

struct IpcCatalogueEntry {
    IPC_MESSAGE_ID id;
    int type;        // -1: no message class for this id
    bool protectedValues; // every value encrypted under the exchanged key
};

// One row per id from 0 to 46, indexed by the id.
inline constexpr IpcCatalogueEntry g_ipcCatalogue[] = {
    {IPC_MSG_MESSAGE_TYPE_BITMAP, 5, false},
    {IPC_MSG_STARTPARMS, 1, false},
    {IPC_MSG_LAUNCH_CLIENT_APP, -1, false},
    {IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, 0, false},
    {IPC_MSG_STATISTICS, 8, false},
    {IPC_MSG_USER_MESSAGE, 3, false},
    {IPC_MSG_PROXYAUTH, 12, false},
    {IPC_MSG_LOCALLAN, 12, false},
    {IPC_MSG_BAD_VPN_CONFIG, 3, false},
    {IPC_MSG_ACK_DOWNLOADERRESULT, 0, false},
    {IPC_MSG_CMD_RESETSTATS, 6, false},
    {IPC_MSG_CMD_DISCONNECT, 6, false},
    {IPC_MSG_ACK_DEPOT_INCAPABLE, 0, false},
    {IPC_MSG_IPC_CLOSING, 5, false},
    {IPC_MSG_CERTIFICATE_AUTH, -1, false},
    {IPC_MSG_STATE, 4, false},
    {IPC_MSG_SESSION_INFO, 8, false},
    {IPC_MSG_PREFERENCE_UPDATE, 7, false},
    {IPC_MSG_ACK_AGENT_PREFUPDT_RESULT, 0, false},
    {IPC_MSG_CONNECTIFCDATA, 1, true},
    {IPC_MSG_API_CMD_INITIATE_CONNECT, 12, false},
    {IPC_MSG_NAPT_CONNECT_FAILURE, 1, false},
    {IPC_MSG_API_CMD_HOST_SELECTION, 12, false},
    {IPC_MSG_NAPT_CONNECT_HOST, 1, false},
    {IPC_MSG_USER_AUTHENTICATION, 12, true},
    {IPC_MSG_REQUEST_DNLDR_ARGS, -1, false},
    {IPC_MSG_DOWNLOADER_ARGS, 9, false},
    {IPC_MSG_SCEP, 12, false},
    {IPC_MSG_REDIRECT, 12, false},
    {IPC_MSG_KEY_EXCHANGE, 12, false},
    {IPC_MSG_CONNECT_FAILURE, 3, false},
    {IPC_MSG_NAAT_SCEP_INITIATE, 7, false},
    {IPC_MSG_NAPT_CONNECT_CANCELED, 1, false},
    {IPC_MSG_DOWNLOADER_PROGRESS, -1, false},
    {IPC_MSG_API_CMD_WARN_CERT_EXPIRY, 12, false},
    {IPC_MSG_RETIRED_001, -1, false},
    {IPC_MSG_RETIRED_002, -1, false},
    {IPC_MSG_NAPT_LOCAL_POLICY_UPDATE, 1, false},
    {IPC_MSG_REQUEST_DNLDR_ARGS_MGMT, -1, false},
    {IPC_MSG_DOWNLOADER_PROMPT, -1, false},
    {IPC_MSG_DOWNLOADER_PROMPT_RESPONSE, -1, false},
    {IPC_MSG_MINOR_DOWNLOADER_OP_REQUEST, -1, false},
    {IPC_MSG_MINOR_DOWNLOADER_OP_RESPONSE, -1, false},
    {IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, 1, false},
    {IPC_MSG_NAPT_SERVER_CERT_ACCEPTABLE, 1, false},
    {IPC_MSG_EVENT_NOTIFICATION, 10, false},
    {IPC_MSG_SERVICE_FAULT, 3, false},
};

// The catalogue row of an id, or null past the last known id.
constexpr const IpcCatalogueEntry* IpcCatalogueFind(uint32_t id)
{
    return id < sizeof(g_ipcCatalogue) / sizeof(g_ipcCatalogue[0]) ? &g_ipcCatalogue[id] : nullptr;
}

// The type a message class writes and checks for its id.
constexpr IPC_MESSAGE_TYPE IpcCatalogueType(IPC_MESSAGE_ID id)
{
    return static_cast<IPC_MESSAGE_TYPE>(g_ipcCatalogue[id].type);
}
static_assert(sizeof(g_ipcCatalogue) / sizeof(g_ipcCatalogue[0]) == IPC_MSG_SERVICE_FAULT + 1);
