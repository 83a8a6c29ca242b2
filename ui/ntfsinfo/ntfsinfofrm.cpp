#include "ui/ntfsinfo/ntfsinfofrm.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "engine/recovery.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

// Record option values of the item loads: the full dump parses the index
// root and allocation and copies the bodies; a scan needs the attributes only.
constexpr int32_t kDumpMode = 19;
constexpr int32_t kScanMode = 8;
constexpr int64_t kRootRecord = 5;
// Progress and pending window messages every so many records.
constexpr int64_t kProgressStep = 4096;

// The whole text as a signed 64-bit number.
bool parseInt64(const QString& text, int64_t& value) {
  const std::string s = text.trimmed().toStdString();
  if (s.empty()) return false;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// Only A to Z are folded, as the search text is.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An item for the record, or null when the record holds no usable MFT record
// (never written, unreadable, or no FILE record).
std::unique_ptr<TNTFSVolumeItem> itemOf(TNTFSVolume* volume, int64_t mftNo, int32_t mode) {
  std::unique_ptr<TNTFSVolumeItem> item = TNTFSVolumeItem::CreateFromMFTNo(volume, mftNo, mode);
  if (!item || !item->fRecord || !item->fRecord->GetValid()) return nullptr;
  return item;
}

// The names a record stands under in folders, each with its folder's record
// number: one per hard link, in the same folder or in others, whether the
// base record or an extension record holds it. A short DOS name beside its
// long name is no name of its own; a record with a DOS name only is listed
// under it.
std::vector<TNTFSInfoFrm::TRecordName> namesOf(TNTFSVolumeItem& item) {
  std::vector<TNTFSInfoFrm::TRecordName> names;
  auto* record = dynamic_cast<TFileRecord*>(item.fRecord);
  if (record) {
    for (const auto& attribute : record->fAttributes) {
      if (attribute->attrType != atFileName) continue;
      auto* fn = static_cast<TAttributeFilename*>(attribute.get());
      if (fn->fnNameSpace == 2 && fn != record->fileName) continue;
      const int64_t folder = fn->fnParentRef & kMftRefMask;
      TNTFSInfoFrm::TRecordName name{fn->fnName, folder == 0 ? kRootRecord : folder};
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  if (names.empty()) names.push_back({item.getName(), item.getParentID()});
  return names;
}

// The number of records the $MFT holds. LoadMFTBitmap counts them only once
// it has read the $MFT's own bitmap, which this window does not need: it looks
// at every record, in use or not, and a volume whose bitmap is missing or
// unreadable still has all of its records to look at.
int64_t recordCount(TNTFSVolume* volume) {
  if (volume->LoadMFTBitmap() || volume->fMFTEntriesCount > 0) return volume->fMFTEntriesCount;
  TAttribute* data = volume->fMFTRecord ? volume->fMFTRecord->data : nullptr;
  const int64_t recordSize = volume->ntfsparams->BytesPerFileRecord;
  if (!data || recordSize <= 0) return 0;
  // As LoadMFTBitmap counts: none past the volume's end or past the last
  // cluster the $MFT's runs place on the disk.
  int64_t bytes = data->GetDataSize();
  if (volume->ntfsparams->TotalBytes > 0) bytes = std::min<int64_t>(bytes, volume->ntfsparams->TotalBytes);
  const int64_t onDisk = volume->mftBytesOnDisk();
  if (onDisk >= 0) bytes = std::min(bytes, onDisk);
  return std::max<int64_t>(bytes, 0) / recordSize;
}

}  // namespace

TNTFSInfoFrm::TNTFSInfoFrm(QWidget* parent) : QDialog(parent) {
  setObjectName("TNTFSInfoFrm");
  setWindowTitle("NTFS");
  resize(1057, 487);
  auto* layout = new QVBoxLayout(this);
  auto* controls = new QGridLayout();
  layout->addLayout(controls);
  Label1 = new QLabel("MFTNo", this);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  ButtonGetInfo = new QPushButton("=> set MFTNo", this);
  ButtonGetInfo->setObjectName("ButtonGetInfo");
  ListChildren = new QPushButton("List all children of MFTNo via MFT scan", this);
  ListChildren->setObjectName("ListChildren");
  LabelInfo = new QLabel(this);
  LabelInfo->setObjectName("LabelInfo");
  Label2 = new QLabel("Name:", this);
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName("Edit2");
  ButtonFindName = new QPushButton("Find item with name via MFT scan", this);
  ButtonFindName->setObjectName("ButtonFindName");
  CheckBoxCaseSensitive = new QCheckBox("Case sensitive", this);
  CheckBoxCaseSensitive->setObjectName("CheckBoxCaseSensitive");
  controls->addWidget(Label1, 0, 0);
  controls->addWidget(Edit1, 0, 1);
  controls->addWidget(ButtonGetInfo, 0, 2);
  controls->addWidget(ListChildren, 0, 3);
  controls->addWidget(LabelInfo, 0, 4);
  controls->addWidget(Label2, 1, 0);
  controls->addWidget(Edit2, 1, 1);
  controls->addWidget(ButtonFindName, 1, 2);
  controls->addWidget(CheckBoxCaseSensitive, 1, 3);
  controls->setColumnStretch(4, 1);

  auto* split = new QSplitter(Qt::Horizontal, this);
  layout->addWidget(split, 1);
  Memo1 = new QPlainTextEdit(split);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* right = new QWidget(split);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  Label3 = new QLabel("Result list:", right);
  rightLayout->addWidget(Label3);
  StringGrid1 = new QTableWidget(0, colCount, right);
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->verticalHeader()->hide();
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  rightLayout->addWidget(StringGrid1, 1);
  ButtonCopyToRec = new QPushButton("Copy result list to search results", right);
  ButtonCopyToRec->setObjectName("ButtonCopyToRec");
  rightLayout->addWidget(ButtonCopyToRec);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);

  connect(ButtonGetInfo, &QPushButton::clicked, this, [this] { ButtonGetInfoClick(); });
  connect(ListChildren, &QPushButton::clicked, this, [this] { ListChildrenClick(); });
  connect(ButtonFindName, &QPushButton::clicked, this, [this] { ButtonFindNameClick(); });
  connect(ButtonCopyToRec, &QPushButton::clicked, this, [this] { ButtonCopyToRecClick(); });
  FormCreate();
}

TNTFSInfoFrm::~TNTFSInfoFrm() = default;

void TNTFSInfoFrm::FormCreate() {
  Memo1->clear();
  StringGrid1->setRowCount(0);
  StringGrid1->setHorizontalHeaderLabels({"Select", "Name", "Size", "Type", "MFTNo"});
  const int widths[colCount] = {50, 500, 100, 100, 200};
  for (int c = 0; c < colCount; ++c) StringGrid1->setColumnWidth(c, widths[c]);
}

void TNTFSInfoFrm::setVolume(TVolume* volume) {
  if (auto* ntfs = dynamic_cast<TNTFSVolume*>(volume)) fVolume = ntfs;
}

void TNTFSInfoFrm::releaseVolume() {
  fVolume = nullptr;
  fCurrentItem.reset();
  StringGrid1->setRowCount(0);
  fResults.clear();
  if (!fHanded.empty()) {
    // The search results list the items of the last copy until the results go.
    if (fRecovery) fRecovery->clearSearchResults();
    fHanded.clear();
  }
}

bool TNTFSInfoFrm::mftLoaded() const { return fVolume && fVolume->fMFTRecord && !fScanning; }

// Each call is one line: a record's name may hold line breaks or
// characters that reverse the text around them.
void TNTFSInfoFrm::appendLine(const std::string& line) { Memo1->appendPlainText(ShownName(line)); }

void TNTFSInfoFrm::showItem(TVolumeItem* item) {
  if (!item) return;
  Edit1->setText(QString::number(item->getID()));
  appendLine(Format("Name: %s", item->getName()));
  appendLine(Format("Size: %d", item->getSize()));
  appendLine(Format("MFTNo: %d", item->getID()));
  appendLine(Format("ParentMFTNo: %d", item->getParentID()));
  auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(item);
  TFileRecord* record = ntfs ? ntfs->GetFileRecord() : nullptr;
  if (!record) return;
  appendLine(Format("IsDir: %d", record->GetIsDir() ? 1 : 0));
  appendLine(Format("RecStatusNo: %d", record->status));
  appendLine(Format("RecStatusStr: %s", RecStatusToStr(record->status)));
}

void TNTFSInfoFrm::ButtonGetInfoClick() {
  if (!mftLoaded()) return;
  fCurrentItem.reset();
  int64_t number = 0;
  if (!parseInt64(Edit1->text(), number)) return;
  // A record the $MFT holds is shown even when damaged (fixups that do not
  // match, zeroed): its status says it is not valid, which is what someone
  // inspecting it by number wants to see. Only a number the $MFT has no
  // record for is not found.
  if (number >= 0 && number < recordCount(fVolume))
    fCurrentItem = TNTFSVolumeItem::CreateFromMFTNo(fVolume, number, kDumpMode);
  if (!fCurrentItem) {
    LabelInfo->setText(qs(Format("MFTNo=%d not found!", number)));
    return;
  }
  showItem(fCurrentItem.get());
}

void TNTFSInfoFrm::clearResults() {
  StringGrid1->setRowCount(0);
  fResults.clear();
  Memo1->clear();
}

void TNTFSInfoFrm::scanMFT(const std::function<bool(const TRecordName&)>& match, bool separator) {
  fScanning = true;
  fScanned = 0;
  TNTFSVolume* const volume = fVolume;
  const int64_t count = recordCount(volume);
  for (int64_t n = kFirstScannedRecord; n < count; ++n) {
    if (n % kProgressStep == 0) {
      LabelInfo->setText(QString::number(n));
      QCoreApplication::processEvents();
      // Meanwhile the main window may have freed the volume (a new scan,
      // another disk) or shown another one here: the scan ends.
      if (fVolume != volume) {
        fScanning = false;
        LabelInfo->clear();
        return;
      }
    }
    ++fScanned;
    std::unique_ptr<TNTFSVolumeItem> item = itemOf(volume, n, kScanMode);
    // An extension record holds more of its base record's attributes; the
    // base record, read with them, stands for the file.
    auto* record = item ? dynamic_cast<TFileRecord*>(item->fRecord) : nullptr;
    if (!item || (record && record->IsExtension())) continue;
    std::vector<TRecordName> hits;
    for (TRecordName& name : namesOf(*item))
      if (match(name)) hits.push_back(std::move(name));
    // Each name found is a row of its own, with an item of its own that bears it.
    for (size_t i = 0; i < hits.size(); ++i) {
      std::unique_ptr<TNTFSVolumeItem> row = i + 1 < hits.size() ? itemOf(volume, n, kScanMode) : std::move(item);
      if (row) addResult(std::move(row), hits[i], separator);
    }
  }
  fScanning = false;
  LabelInfo->setText("Done!");
}

void TNTFSInfoFrm::addResult(std::unique_ptr<TNTFSVolumeItem> item, const TRecordName& name, bool separator) {
  // A name other than the record's first is the row's item's own.
  if (name.name != item->getName()) item->Name = name.name;
  appendLine(Format("Name: %s (%d) MFTNo: %d, ParentMFTNo: %d", item->getName(), item->getSize(), item->getID(),
                    name.parent));
  std::string namePath = item->getName();
  std::string numberPath = std::to_string(item->getID());
  // A damaged record may be its own ancestor: every number is walked once.
  std::unordered_set<int64_t> visited{item->getID()};
  for (int64_t parent = name.parent; parent != kRootRecord && parent != 0;) {
    if (!visited.insert(parent).second) break;
    std::unique_ptr<TNTFSVolumeItem> ancestor = itemOf(fVolume, parent, kScanMode);
    if (!ancestor) break;
    appendLine(Format("ParentName: %s (%d) MFTNo: %d, ParentMFTNo: %d", ancestor->getName(), ancestor->getSize(),
                      ancestor->getID(), ancestor->getParentID()));
    namePath += " -> " + ancestor->getName();
    numberPath += " -> " + std::to_string(ancestor->getID());
    parent = ancestor->getParentID();
  }
  if (separator) appendLine("------------");
  const int row = StringGrid1->rowCount();
  StringGrid1->insertRow(row);
  const auto put = [&](int column, const std::string& text) {
    StringGrid1->setItem(row, column, new QTableWidgetItem(ShownName(text)));
  };
  auto* tick = new QTableWidgetItem();
  tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
  tick->setCheckState(Qt::Checked);
  StringGrid1->setItem(row, colSelect, tick);
  put(colName, namePath);
  put(colSize, FormatSize(item->getSize()));
  put(colType, item->isContainer() ? "folder" : "file");
  put(colMFTNo, numberPath);
  fResults.push_back(std::move(item));
}

void TNTFSInfoFrm::ListChildrenClick() {
  if (!mftLoaded()) return;
  int64_t parent = 0;
  if (!parseInt64(Edit1->text(), parent)) return;
  clearResults();
  scanMFT([parent](const TRecordName& name) { return name.parent == parent; }, false);
}

void TNTFSInfoFrm::ButtonFindNameClick() {
  if (!mftLoaded() || Edit2->text().isEmpty()) return;
  const bool caseSensitive = CheckBoxCaseSensitive->isChecked();
  const std::string typed = Edit2->text().toStdString();
  const std::string wanted = caseSensitive ? typed : lowerASCII(typed);
  clearResults();
  scanMFT([&](const TRecordName& name) { return (caseSensitive ? name.name : lowerASCII(name.name)) == wanted; },
          true);
}

TNTFSVolumeItem* TNTFSInfoFrm::resultItem(int row) const {
  return row >= 0 && row < resultCount() ? fResults[static_cast<size_t>(row)].get() : nullptr;
}

void TNTFSInfoFrm::ButtonCopyToRecClick() {
  if (!fRecovery || !fVolume || fScanning || fResults.empty()) return;
  std::vector<int> ticked;
  for (int row = 0; row < resultCount(); ++row) {
    const QTableWidgetItem* tick = StringGrid1->item(row, colSelect);
    if (tick && tick->checkState() == Qt::Checked && resultItem(row)) ticked.push_back(row);
  }
  if (ticked.empty()) return;
  // The folder only refers to the items it is given, so they stay the
  // window's. Each copy hands new items made from the rows' records: the rows
  // keep theirs, and the items of an earlier copy are freed only after the
  // folder was emptied and the views were told.
  std::vector<std::unique_ptr<TNTFSVolumeItem>> previous = std::move(fHanded);
  fHanded.clear();
  fRecovery->createSearchResultsFolder();
  TVolumeItem* folder = fRecovery->getSearchResultsFolder();
  TVolumeItem* root = fRecovery->getRootItem();
  if (!folder) {
    fHanded = std::move(previous);
    return;
  }
  // A change reported for the root empties the results, so the root is told
  // first and the folder, now filled, last.
  if (root) fRecovery->fireItemChangedEvent(root);
  {
    auto lock = fRecovery->lockTree();
    for (int row : ticked) {
      std::unique_ptr<TNTFSVolumeItem> fresh = itemOf(fVolume, resultItem(row)->getID(), kScanMode);
      if (!fresh) continue;
      // The hard link's name the row found, not the record's first.
      fresh->Name = resultItem(row)->Name;
      if (!folder->addChild(fresh.get())) continue;
      fHanded.push_back(std::move(fresh));
    }
  }
  fRecovery->fireItemChangedEvent(folder);
  previous.clear();
}

}  // namespace vantrel
