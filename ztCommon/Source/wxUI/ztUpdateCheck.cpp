#include "wxUI/ztUpdateCheck.h"

#include <curl/curl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "FileSystem/ztFileSystem.h"
#include "wxUI/ztPopup.h"

namespace {

constexpr unsigned long kWorkBufferSize = 4096;

ztUtf8String toUtf8(const wxString& s) { return ztUtf8String(s.utf8_string()); }

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
    static_cast<std::string*>(userData)->append(data, size * count);
    return size * count;
}

// Stops a transfer as soon as the window no longer waits for it.
int abortWhenStopped(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<MyThread*>(userData)->IsAlive() ? 0 : 1;
}

}  // namespace

MyThread::MyThread(wxEvtHandler* handler_, wxString entryName_, wxString url_, wxString folder_, wxString fileName_)
    : wxThread(wxTHREAD_JOINABLE),
      handler(handler_),
      url(std::move(url_)),
      entryName(std::move(entryName_)),
      folder(std::move(folder_)),
      fileName(std::move(fileName_)) {}

MyThread::~MyThread() = default;

bool MyThread::IsAlive() { return !TestDestroy() && handler != nullptr; }

void MyThread::UpdateGauge(int) {}

unsigned long MyThread::ParseBuildNumber(const std::string& text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return value > static_cast<unsigned long>(INT_MAX) ? 0 : value;
}

bool MyThread::DownloadFile(wxString url_, wxString path, unsigned char*, unsigned long, long long&, bool& finished,
                            wxString& error, bool& inMemory, wxString& outPath, bool& success) {
    success = false;
    error.clear();
    finished = true;
    inMemory = false;
    outPath = path;
    ztFileSystem::removeFileIfExists(toUtf8(outPath));

    // The whole resource in memory first; nothing is cached.
    std::string body;
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "Couldn't start the download";
        return success;
    }
    char curlError[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    const std::string address = url_.utf8_string();
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        error = wxString::FromUTF8(curlError[0] ? curlError : curl_easy_strerror(code));
        return success;
    }

    // Written in place, not through a temporary file.
    FILE* file = std::fopen(outPath.utf8_string().c_str(), "wb");
    if (!file) {
        error = "Couldn't write " + outPath;
        return success;
    }
    const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
    success = std::fclose(file) == 0 && written;
    if (!success) error = "Couldn't write " + outPath;
    return success;
}

wxThread::ExitCode MyThread::Entry() {
    const wxString localPath = folder + fileName;
    wxString outPath;
    wxString error;
    unsigned long version = 0;
    bool downloaded = false;

    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kWorkBufferSize));
    std::unique_ptr<wxFFileInputStream> file;
    std::unique_ptr<wxZipInputStream> zip;
    if (!buffer) {
        error = "Couldn't malloc";
    } else {
        long long size = 0;
        bool finished = false;
        bool inMemory = false;
        bool success = false;
        downloaded = DownloadFile(url, localPath, buffer, kWorkBufferSize, size, finished, error, inMemory, outPath,
                                  success);
        if (downloaded && !IsAlive()) {
            error = "Download was cancelled";
        } else if (downloaded && wxFileExists(outPath)) {
            {
                wxLogNull quiet;
                file = std::make_unique<wxFFileInputStream>(outPath);
                zip = std::make_unique<wxZipInputStream>(*file, wxConvLocal);
            }
            bool read = false;
            while (!read && IsAlive()) {
                std::unique_ptr<wxZipEntry> entry(zip->GetNextEntry());
                if (!entry) break;
                if (entry->IsDir()) continue;
                // Exact and case-sensitive: the entry lies at the archive's root.
                if (entry->GetName(wxPATH_NATIVE) != entryName) continue;
                read = true;
                if (!zip->OpenEntry(*entry)) break;
                std::string text;
                while (zip->CanRead()) {
                    zip->Read(buffer, kWorkBufferSize);
                    const size_t n = zip->LastRead();
                    if (n == 0) break;
                    text.append(reinterpret_cast<const char*>(buffer), n);
                }
                version = ParseBuildNumber(text);
            }
        }
    }

    if (!IsAlive()) {
        error = "Extraction was cancelled";
    } else if (!downloaded) {
        error = wxString::Format("Unable to download %s :\n%s", wxString(), error);
    } else {
        error.clear();
    }

    zip.reset();
    file.reset();
    std::free(buffer);
    if (!outPath.empty()) ztFileSystem::removeFileIfExists(toUtf8(outPath));

    if (IsAlive()) {
        wxCommandEvent* end = new wxCommandEvent(ID_DOWNLOADTHREAD_END, 0);
        if (!error.empty()) {
            end->SetString(error.Clone());
        } else {
            end->SetInt(static_cast<int>(version));
        }
        wxQueueEvent(handler, end);
    }
    return 0;
}
