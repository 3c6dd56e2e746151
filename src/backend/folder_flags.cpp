#include "backend/folder_flags.hpp"

namespace tdr::backend {

const char* folder_flag_op_kind_value(FolderFlagOpKind k) {
  return k == FolderFlagOpKind::Set ? "set" : "exactly";
}

const std::array<FolderFlagInfo, 33>& folder_flag_catalog() {
  static constexpr std::array<FolderFlagInfo, 33> kCatalog{{
    {0x00000000u, "FWF_NONE", "None", "No special view options"},
    {0x00000001u, "FWF_AUTOARRANGE", "Auto Arrange", "Automatically arrange the icons"},
    {0x00000002u, "FWF_ABBREVIATEDNAMES", "Abbreviated Names", "Not supported"},
    {0x00000004u, "FWF_SNAPTOGRID", "Snap to grid", "Snap icon positions to grid"},
    {0x00000008u, "FWF_OWNERDATA", "Owner Data", "Not supported"},
    {0x00000010u, "FWF_BESTFITWINDOW", "Best Fit Window", "Not supported"},
    {0x00000020u, "FWF_DESKTOP", "Desktop", "Use desktop behavior; implies no client edge and no scroll bars"},
    {0x00000040u, "FWF_SINGLESEL", "Single Select", "Prevents selection of multiple icons"},
    {0x00000080u, "FWF_NOSUBFOLDERS", "Hide Subfolders", "Don't show subfolders"},
    {0x00000100u, "FWF_TRANSPARENT", "Transparent", "Draw transparently on the desktop"},
    {0x00000200u, "FWF_NOCLIENTEDGE", "No Client Edge", "Not supported"},
    {0x00000400u, "FWF_NOSCROLL", "No Scroll Bars", "Don't add scroll bars to the desktop view"},
    {0x00000800u, "FWF_ALIGNLEFT", "Align Left", "Align the view to the left"},
    {0x00001000u, "FWF_NOICONS", "Hide Icons", "Don't show icons"},
    {0x00002000u, "FWF_SHOWSELALWAYS", "Always Show Selection", "Deprecated since Windows XP; has no effect"},
    {0x00004000u, "FWF_NOVISIBLE", "Not Visible", "Not supported"},
    {0x00008000u, "FWF_SINGLECLICKACTIVATE", "One Click Activate", "Icons open with one click"},
    {0x00010000u, "FWF_NOWEBVIEW", "No Web View", "Don't display the folder as a web view"},
    {0x00020000u, "FWF_HIDEFILENAMES", "Hide Filenames", "Don't show filenames"},
    {0x00040000u, "FWF_CHECKSELECT", "Checkbox Select #0", "Rudiment. Check for fun"},
    {0x00080000u, "FWF_NOENUMREFRESH", "No Enumeration Refresh", "Keep existing contents without re-enumerating on refresh"},
    {0x00100000u, "FWF_NOGROUPING", "No Grouping", "Don't allow grouping in the view"},
    {0x00200000u, "FWF_FULLROWSELECT", "Full Row Select", "Highlight the item and all its sub-items when selected"},
    {0x00400000u, "FWF_NOFILTERS", "No Filters", "Don't display filters in the view"},
    {0x00800000u, "FWF_NOCOLUMNHEADER", "No Column Header", "Don't display a column header in any view mode"},
    {0x01000000u, "FWF_NOHEADERINALLVIEWS", "Header in Details Only", "Show the column header only in details view"},
    {0x02000000u, "FWF_EXTENDEDTILES", "Extended Tiles", "Extend each tile to the width of the view"},
    {0x04000000u, "FWF_TRICHECKSELECT", "Checkbox Select #1", "Rudiment. Check for fun"},
    {0x08000000u, "FWF_AUTOCHECKSELECT", "Checkbox Select #2", "Rudiment. Check for fun"},
    {0x10000000u, "FWF_NOBROWSERVIEWSTATE", "Don't Save View State", "Don't save view state in the browser"},
    {0x20000000u, "FWF_SUBSETGROUPS", "Subset Groups", "Show the displayed item count in each group"},
    {0x40000000u, "FWF_USESEARCHFOLDER", "Use Search Folder", "Use the search folder for stacking and searching"},
    {0x80000000u, "FWF_ALLOWRTLREADING", "Allow Right-to-Left Reading", "Use right-to-left reading layout on right-to-left systems"},
  }};
  return kCatalog;
}

}  // namespace tdr::backend
