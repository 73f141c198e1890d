// The workbook loader over hostile XML text: what loads is edited (rows and
// columns removed, merges made and undone) and written again, so that the
// model stays sound whatever the file said.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/tessel.h"

using namespace tessel::access;

namespace {

// Writing is dense (every row and cell up to the last); keep it to sizes a
// fuzzer can afford.
bool SmallEnough(CXmlExcel& x) {
  long long cells = 0;
  CXmlWorkSheets* sheets = x.GetXmlWorkSheets();
  for (int i = 0; i < sheets->GetXmlWorkSheetCount(); ++i) {
    CXmlWorkSheet* s = sheets->GetXmlWorkSheet(i);
    cells += s->GetRowArrayCount() + s->GetColumnArrayCount();
    for (int r = 1; r <= s->GetRowArrayCount() && cells < 200000; ++r) cells += s->GetRow(r)->GetCellCount();
  }
  return cells < 200000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  CXmlDocument doc;
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  if (!doc.LoadStream(&in, DocFormatXmlUtf8)) return 0;
  CXmlExcel x;
  x.LoadXmlExcelStorage(doc.GetElementRoot());
  doc.Clear();  // the model must not point into the tree it came from

  CXmlWorkSheets* sheets = x.GetXmlWorkSheets();
  if (SmallEnough(x)) {
    for (int i = 0; i < sheets->GetXmlWorkSheetCount(); ++i) {
      CXmlWorkSheet* s = sheets->GetXmlWorkSheet(i);
      int rows = s->GetRowArrayCount();
      if (rows > 1) s->UnUniteCell(1, 1);
      if (rows > 0) s->RemoveRow(1 + (rows - 1) / 2);
      s->RemoveColumn(2);
      s->UniteCell(1, 1, 1, 1);
      s->SetColumnCount(s->GetColumnCount() > 3 ? s->GetColumnCount() - 2 : s->GetColumnCount());
    }
    CXmlDocument out;
    x.SaveXmlExcelStorage(out.GetElementRoot());
    CMemoryDataWriteStream w;
    out.SaveStream(&w, DocFormatXmlUtf8);
  }
  return 0;
}
