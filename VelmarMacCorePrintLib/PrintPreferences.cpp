// Saved print preferences and the printer check. Stateless: what lasts is in the application's preferences.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/preferences/preferences.hpp"

namespace VelmarMacCorePrintLib {

namespace pc = platform::printcore;
namespace prefs = platform::preferences;

namespace {

// The three full preference keys for one prefix.
struct Keys {
    std::string printerID;
    std::string printSettings;
    std::string pageFormat;
};

Keys keys_for(const std::string& prefix)
{
    // The prefix is prepended as is, so the prefix "main." gives "main.kPrinterIDKey",
    // "main.kPrintSettingsKey" and "main.kPageFormatKey"; an empty prefix gives the bare names.
    return { prefix + "kPrinterIDKey", prefix + "kPrintSettingsKey", prefix + "kPageFormatKey" };
}

template<typename T>
std::optional<T> stored(const std::string& key)
{
    std::optional<prefs::PreferenceValue> value
        = prefs::CFPreferencesCopyAppValue(key, prefs::kCFPreferencesCurrentApplication);
    // A missing value and a value stored as another kind both answer nothing.
    if (!value || !std::holds_alternative<T>(*value))
        return std::nullopt;
    return std::get<T>(std::move(*value));
}

bool store(const std::string& key, std::optional<prefs::PreferenceValue> value)
{
    // Counts as kept only when the set call's result holds a value.
    return prefs::CFPreferencesSetAppValue(key, value, prefs::kCFPreferencesCurrentApplication).has_value();
}

}

OSStatus VelmarMacCorePrintApiHelper::saveSettings(const PMPrintSession& session, const PMPrintSettings& settings,
    const PMPageFormat& pageFormat, const std::string& prefix)
{
    const Keys keys = keys_for(prefix);
    PMPrinter printer;
    const OSStatus status = pc::PMSessionGetCurrentPrinter(session, printer);
    // A failed lookup or an empty printer handle ends the save before any key is written,
    // answering the lookup's status.
    if (!printer || status != pc::kPMNoError)
        return status;
    const std::optional<std::string> printerID = pc::PMPrinterGetID(printer);
    // Nothing to store under the printer key: nothing is stored, and that is no success.
    if (!printerID)
        return pc::kPMInvalidPrinter;

    // A value the preferences could not keep is reported rather than answered as saved.
    bool kept = store(keys.printerID, prefs::PreferenceValue(std::in_place_type<std::string>, *printerID));

    pc::Data settingsData;
    // Settings are stored as minimal XML; when they cannot be serialized, the settings key is set
    // with no value instead.
    if (pc::PMPrintSettingsCreateDataRepresentation(settings, settingsData, pc::kPMDataFormatXMLMinimal)
        == pc::kPMNoError)
        kept = store(
                   keys.printSettings, prefs::PreferenceValue(std::in_place_type<prefs::Data>, std::move(settingsData)))
            && kept;
    else
        kept = store(keys.printSettings, std::nullopt) && kept;

    pc::Data pageFormatData;
    // The page format uses the default XML form; when it cannot be serialized, its key is not
    // written at all.
    if (pc::PMPageFormatCreateDataRepresentation(pageFormat, pageFormatData, pc::kPMDataFormatXMLDefault)
        == pc::kPMNoError)
        kept
            = store(keys.pageFormat, prefs::PreferenceValue(std::in_place_type<prefs::Data>, std::move(pageFormatData)))
            && kept;

    // The status here is always kPMNoError, since errors returned earlier, so a save answers
    // success only when every write was kept.
    return kept ? status : pc::kPMGeneralError;
}

std::optional<SavedPrintSettings> VelmarMacCorePrintApiHelper::loadSettings(const std::string& prefix)
{
    const Keys keys = keys_for(prefix);
    // The printer ID, settings and page format are read in that order, and each must be present,
    // of the right kind and, for the latter two, parse; the first failure answers nothing.
    std::optional<std::string> printerID = stored<std::string>(keys.printerID);
    if (!printerID)
        return std::nullopt;
    const std::optional<prefs::Data> settingsData = stored<prefs::Data>(keys.printSettings);
    if (!settingsData)
        return std::nullopt;
    PMPrintSettings settings;
    if (pc::PMPrintSettingsCreateWithDataRepresentation(*settingsData, settings) != pc::kPMNoError)
        return std::nullopt;
    const std::optional<prefs::Data> pageFormatData = stored<prefs::Data>(keys.pageFormat);
    if (!pageFormatData)
        return std::nullopt;
    PMPageFormat pageFormat;
    if (pc::PMPageFormatCreateWithDataRepresentation(*pageFormatData, pageFormat) != pc::kPMNoError)
        return std::nullopt;
    return SavedPrintSettings { std::move(*printerID), std::move(settings), std::move(pageFormat) };
}

bool VelmarMacCorePrintApiHelper::printerExists(const std::string& printerID)
{
    // Whether a printer can be made from the ID is recorded before the handle is released.
    PMPrinter printer = pc::PMPrinterCreateFromPrinterID(printerID);
    const bool made = printer != nullptr;
    (void)pc::PMRelease(printer);
    return made;
}

}
