// The update check's worker: downloads the update archive into the maker's support folder, reads the
// published build number from one entry at the archive's root, deletes the archive and posts the
// number to its window as one ID_DOWNLOADTHREAD_END event; the popup window starts and stops it.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

class MyThread : public wxThread {
public:
    MyThread(wxEvtHandler* handler, wxString entryName, wxString url, wxString folder, wxString fileName);
    ~MyThread() override;

    // Downloads url to the file path (a file already there is removed first). buffer, bufferSize and
    // size are not used. True when the file was written.
    bool DownloadFile(wxString url, wxString path, unsigned char* buffer, unsigned long bufferSize, long long& size,
                      bool& finished, wxString& error, bool& inMemory, wxString& outPath, bool& success);
    // Not asked to stop, and someone to tell.
    bool IsAlive();
    void UpdateGauge(int value);

    // The build number as the archive entry's text gives it: leading blanks, then decimal digits; 0
    // when there are none or when it does not fit the event's integer.
    static unsigned long ParseBuildNumber(const std::string& text);

protected:
    ExitCode Entry() override;

private:
    wxEvtHandler* handler;
    wxString url;
    wxString entryName;
    wxString folder;
    wxString fileName;
};
