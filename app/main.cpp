// Program entry. With paths on the command line (block devices or disk-image
// files), drive N is the Nth path; without, drive N is the Nth whole disk of
// the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/disk_dump_app.h"
#include "platform/drive_table.h"
#include "ui/resource_ids.h"

// The one application object.
static CDiskDumpApp theApp;

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: pelmo [DISK-OR-IMAGE...]\n\n"
                "Copies the raw contents of one partition onto another of the same type.\n"
                "Without paths, Drive0, Drive1 ... are the machine's whole disks in the\n"
                "order of /sys/block; with paths, drive N is the Nth path.\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--") == 0) continue;
        paths.emplace_back(argv[i]);
    }
    // The table is built when the main window first discovers the disks,
    // and again at every Re-Start.
    if (paths.empty())
        platform::UseMachineDrives();
    else
        platform::UseDrivePaths(paths);
    // The program draws nothing with OpenGL. Without this, GTK opens a GL
    // context at start-up only to choose its visuals, which on many machines
    // loads a software renderer of some 40 MB.
    setenv("GDK_GL", "disable", 0);
    RegisterPelmoResources();
    // The toolkit sees only the program name: the paths are ours.
    return AfxWinMain(1, argv);
}
