#include "_Common/ornRemoteHostPopup.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Popup/PopupClient.h"

#ifndef ZT_BUNDLE_ID
#error "ZT_BUNDLE_ID and ZT_APP_BUNDLE_ID are the effect's and the application's bundle identifiers"
#endif

const char* const kOrrinInstallFolder = "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Zentrel Orrin";
const char* const kOrrinExecutablePath =
    "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/Zentrel Orrin/Orrin.app/Contents/MacOS/Orrin";

std::string RemoteHostRequest(int host, int plugin, int tab) {
    rapidjson::Document doc;
    doc.SetObject();
    auto& a = doc.GetAllocator();
    doc.AddMember(rapidjson::StringRef(Popup::kKeyPopup), rapidjson::StringRef(Popup::kHostSettings), a);
    doc.AddMember(rapidjson::StringRef(Popup::kKeyHost), host, a);
    doc.AddMember(rapidjson::StringRef(Popup::kKeyPlugin), plugin, a);
    doc.AddMember(rapidjson::StringRef(Popup::kKeyTab), tab, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void RemoteHostPopup(int host, int plugin, int tab) {
    const std::string path = Popup::GetServerBinaryPath(ZT_BUNDLE_ID, ZT_APP_BUNDLE_ID, "Orrin.app", "Orrin",
                                                        kOrrinInstallFolder, kOrrinExecutablePath);
    ZT_JSON reply;
    // Whatever happened, the effect carries on the same way.
    (void)Popup::RemotePopup(path, RemoteHostRequest(host, plugin, tab), reply);
}
