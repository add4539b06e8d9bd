// The main window: source, destination and queue lists, the commands
// Execute, Undo, Re-Start, Exit and About, and the rules that enable them.
#pragma once

#include <string>
#include <vector>

#include "disk/disk_record.h"
#include "platform/gui/framework.h"
#include "ui/queue_host.h"

class CDiskDumpDlg : public CDialog {
  public:
    CDiskDumpDlg(CQueueHost* pHost, CWnd* pParent = nullptr);
    ~CDiskDumpDlg() override;

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL OnCommand(UINT nID) override;
    BOOL OnNotify(UINT nID, UINT nCode, LRESULT* pResult) override;
    void OnPaint() override;

    // Lists (selection, filling).
    void InitPartitionList(CListCtrl& list, CImageList* pLarge, CImageList* pSmall, bool bSource);
    void InitQueueList(CListCtrl& list);
    void FillSourceList();
    void FillDestList();
    // Whether the destination list offers `entry` of `disk` for the source
    // selected, whose type it pairs with: it shares no byte with the source
    // and may be written. When it is not offered for a reason the list does
    // not show, one line saying why is added to `leftOut`.
    bool OffersDestination(const CDiskRecord* disk, const PARTITION_INFORMATION* entry,
                           std::vector<std::string>* leftOut) const;
    void FillQueueList();
    void AddPartitionRow(CListCtrl& list, CDiskRecord* pDisk, PARTITION_INFORMATION* pEntry);
    int GetFirstSelected(CListCtrl& list);
    void ReadSelection(CListCtrl& list, CDiskRecord** ppDisk, PARTITION_INFORMATION** ppEntry);
    // The disk and entry a row shows, through its texts; null when none.
    void ReadRow(CListCtrl& list, int row, CDiskRecord** ppDisk, PARTITION_INFORMATION** ppEntry);
    // What a partition row stands for on the machine (device or image file,
    // model, serial, size, transport, file system), as its tooltip shows it.
    CString DescribeRow(CListCtrl& list, int row);
    void OnClickSourceList(LRESULT* pResult);
    void OnClickDestList(LRESULT* pResult);

    // Commands and control states.
    void UpdateButtons();
    void UpdateMenu();
    void OnRestart();
    void OnUndo();
    void OnExecute();
    void OnExit();
    void OnAbout();

    // For the tests.
    CListCtrl& GetSourceList() { return m_listSource; }
    CListCtrl& GetDestList() { return m_listDest; }
    CListCtrl& GetQueueList() { return m_listQueue; }
    CDiskRecord* GetSelDisk() const { return m_pSelDisk; }
    PARTITION_INFORMATION* GetSelPart() const { return m_pSelPart; }

  private:
    CListCtrl m_listQueue;
    CListCtrl m_listDest;
    CListCtrl m_listSource;
    HICON m_hIcon;
    CQueueHost* m_pHost;
    CDiskRecord* m_pSelDisk;
    PARTITION_INFORMATION* m_pSelPart;
    CImageList* m_pLargeImages;
    CImageList* m_pSmallImages;
};
