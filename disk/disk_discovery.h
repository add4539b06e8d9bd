// Disk discovery: the inventory of the drives that answer, and the lookup
// through which a listed row is mapped back to its disk.
#pragma once

#include "disk/disk_record.h"
#include "disk/owned_list.h"

// A new list with one record for each drive "\\.\PhysicalDrive0" to 19 that
// answers both the geometry and the layout request, in drive order; possibly
// empty, never null. The caller owns it.
COwnedList<CDiskRecord>* DiscoverDisks();

// The first record of the inventory whose display name is the text, compared
// whole and byte by byte (case matters); null when none is, or when either is
// null.
CDiskRecord* FindDiskByName(const COwnedList<CDiskRecord>* pInventory, const char* pszName);
