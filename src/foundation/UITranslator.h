#pragma once
#include <string>

// English texts that user interfaces show, each under a symbolic name; the
// text is also its catalogue key. Only the entries this library reads are
// here.
class UITranslator {
public:
    static constexpr const char* ClientNameVersion = "Veltrane Halvex Version ";
    static constexpr const char* Connect = "Connect";
    static constexpr const char* ErrorSavingPreferences =
        "Error saving preferences. Please retry, or restart Veltrane Halvex.";
    static constexpr const char* None = "None";
    static constexpr const char* NotAvailable = "Not Available";
    static constexpr const char* SessionDisconnectNone = "None";

    // The text's translation in the current locale, or the text itself.
    static std::string Translate(const char* text);
    // The same, kept in this object and returned as a copy.
    std::string translate(const char* text);

private:
    std::string m_translated;
};
