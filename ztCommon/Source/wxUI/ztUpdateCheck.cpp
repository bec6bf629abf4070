#include "wxUI/ztUpdateCheck.h"

#include <curl/curl.h>
#include <sys/socket.h>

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
// The update archive holds a build number: a reply beyond this is no update archive, and it is not
// held in memory.
constexpr size_t kMaxReplySize = 4 * 1024 * 1024;
// The version entry holds a number and a line break; a longer text is no build number, and an
// archive that expands it without end is never read further.
constexpr size_t kMaxVersionText = 32;

ztUtf8String toUtf8(const wxString& s) { return ztUtf8String(s.utf8_string()); }

struct Reply {
    std::string body;
    bool tooLarge = false;
};

// Returning less than was given aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* userData) {
    Reply* reply = static_cast<Reply*>(userData);
    const size_t n = size * count;
    if (n > kMaxReplySize - reply->body.size()) {
        reply->tooLarge = true;
        return 0;
    }
    reply->body.append(data, n);
    return n;
}

// The connection is never inherited: the window starts the web view's helper processes while the
// check runs, and a copy of the socket held there would keep the connection open after the check.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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

    // The whole resource in memory first, up to its bound; nothing is cached.
    Reply reply;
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
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplySize));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (reply.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        error = "The reply is larger than an update archive can be";
        return success;
    }
    if (code != CURLE_OK) {
        error = wxString::FromUTF8(curlError[0] ? curlError : curl_easy_strerror(code));
        return success;
    }
    const std::string& body = reply.body;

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
    // Nothing of this thread may reach the application's log target, whose GUI form shows a modal
    // error box (the zip stream logs a damaged archive while its entries are walked). Logging is
    // switched off per thread, for the whole of the check: declared first, it goes last.
    wxLogNull quiet;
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
            file = std::make_unique<wxFFileInputStream>(outPath);
            zip = std::make_unique<wxZipInputStream>(*file, wxConvLocal);
            bool read = false;
            while (!read && IsAlive()) {
                std::unique_ptr<wxZipEntry> entry(zip->GetNextEntry());
                if (!entry) break;
                if (entry->IsDir()) continue;
                // Exact and case-sensitive: the entry lies at the archive's root.
                if (entry->GetName(wxPATH_NATIVE) != entryName) continue;
                read = true;
                if (!zip->OpenEntry(*entry)) break;
                // One byte beyond the bound tells a text that is too long; the rest is never expanded.
                std::string text;
                while (text.size() <= kMaxVersionText && zip->CanRead()) {
                    zip->Read(buffer, kMaxVersionText + 1 - text.size());
                    const size_t n = zip->LastRead();
                    if (n == 0) break;
                    text.append(reinterpret_cast<const char*>(buffer), n);
                }
                version = text.size() > kMaxVersionText ? 0 : ParseBuildNumber(text);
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
