#include "ui/execute_questions.h"

#include <string>
#include <vector>

#include "platform/gui/message_box.h"

bool ConfirmExecute(const CQueueHost& host) {
    const char* question = host.GetQueueCount() <= 1 ? "Execute Disk Dump?" : "Execute Disk Dumps?";
    if (AfxMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES) return false;
    return ConfirmSourcesInUse(host);
}

bool ConfirmSourcesInUse(const CQueueHost& host) {
    const std::vector<std::string> inUse = host.FindSourcesInUse();
    if (inUse.empty()) return true;
    // A source that changes while it is read gives a copy of no one moment.
    std::string text = inUse.size() == 1 ? "Source Partition in use by the system:\n\n"
                                         : "Source Partitions in use by the system:\n\n";
    for (const std::string& line : inUse) text += line + "\n";
    text += "\nA partition that changes while it is\ncopied may not give a consistent copy.\n\n";
    text += host.GetQueueCount() <= 1 ? "Execute Disk Dump anyway?" : "Execute Disk Dumps anyway?";
    return AfxMessageBox(text.c_str(), MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2) == IDYES;
}
