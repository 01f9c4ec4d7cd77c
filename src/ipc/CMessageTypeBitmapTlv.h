/*
 * Declares the registration message, with one constructor that starts a new message and one that
 * reads a received frame, and a getter for each attribute.
 */
#pragma once
#include <string>

#include "ipc/CIPCTLV.h"

// Registration: the application names itself and the message types it wants;
// the agent answers with what it granted, or tells of another registration.
class CMessageTypeBitmapTlv : public CIPCTLV {
public:
    // Public because the source file derives the message type from it at compile time, outside the
    // class.
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_MESSAGE_TYPE_BITMAP;

    // The message types are a constructor argument and have no setter, so a message built with
    // result 0 carries them.
    CMessageTypeBitmapTlv(long& result, const unsigned& messageTypes);
    CMessageTypeBitmapTlv(long& result, CIpcMessage& frame);

    long GetMessageTypeBitmap(unsigned& messageTypes) const;
    long SetApplicationName(const std::string& name);
    long SetApplicationName(const char* name);
    long GetApplicationName(std::string& name) const;
    long SetNotificationFlag(bool notification);
    long GetNotificationFlag(bool& notification) const;
    long SetPID(const int& pid);
    long GetPID(int& pid) const;
    long SetAppOperatingMode(unsigned mode);
    long GetAppOperatingMode(unsigned& mode) const;
    long SetActiveClientPolicy(unsigned policy);
    long GetActiveClientPolicy(unsigned& policy) const;
    long SetNumSameAppRegistration(unsigned count);
    long GetNumSameAppRegistration(unsigned& count) const;
    long SetToken(const std::string& token);
    long SetToken(const char* token);
    long GetToken(std::string& token) const;
};
