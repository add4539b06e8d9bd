// Numbers of the program's resources and controls.
#pragma once

// Dialog templates.
constexpr unsigned IDD_ABOUTBOX = 100;
constexpr unsigned IDD_DISKDUMP_DIALOG = 102;
constexpr unsigned IDD_PROGRESS = 130;
constexpr unsigned IDD_CANCEL_CHOICE = 133;

// Menu and its commands (each also a prompt string).
constexpr unsigned IDR_MAINMENU = 132;
constexpr unsigned ID_FILE_RESTART = 32771;
constexpr unsigned ID_FILE_EXIT = 32772;
constexpr unsigned ID_DUMP_EXECUTE = 32773;
constexpr unsigned ID_DUMP_UNDO = 32774;
constexpr unsigned ID_HELP_ABOUT = 32775;

// Icons.
constexpr unsigned IDR_MAINFRAME = 139;
constexpr unsigned IDI_FIXED_32 = 148;
constexpr unsigned IDI_REMOVABLE_32 = 150;
constexpr unsigned IDI_UNKNOWN_32 = 151;
constexpr unsigned IDI_UNKNOWN_16 = 152;
constexpr unsigned IDI_REMOVABLE_16 = 153;
constexpr unsigned IDI_FIXED_16 = 154;

// Controls of the main window.
constexpr int IDC_DEST_LIST = 1002;
constexpr int IDC_SOURCE_LIST = 1003;
constexpr int IDC_UNDO = 1005;
constexpr int IDC_QUEUE_LIST = 1010;
constexpr int IDC_RESTART = 1011;

// Controls of the progress window.
constexpr int IDC_JOB_BAR = 1006;
constexpr int IDC_PROGRESS_LABEL = 1007;
constexpr int IDC_OVERALL_BAR = 1015;
constexpr int IDC_FINE_BAR = 1021;
constexpr int IDC_OVERALL_LABEL = 1025;
constexpr int IDC_SOURCE_LABEL = 1028;
constexpr int IDC_DEST_LABEL = 1029;
constexpr int IDC_TYPE_LABEL = 1030;
constexpr int IDC_SIZE_LABEL = 1031;

// Controls of the cancel choice.
constexpr int IDC_CANCEL_CURRENT = 1017;
constexpr int IDC_CANCEL_ALL = 1019;
constexpr int IDC_WARNING_ICON = 1022;

// Registers every template, the menu, the prompt strings, the icons and the
// version block. Safe to call more than once.
void RegisterPelmoResources();
