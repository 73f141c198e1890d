// Everything KqTessel exports. Hosts and tests include only this header.
#ifndef TESSEL_TESSEL_H
#define TESSEL_TESSEL_H

#include "tessel/config.h"
#include "tessel/foundation/types.h"
#include "tessel/foundation/text.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/seh.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/error_report.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/minidump.h"
#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/access/stream/streams.h"
#include "tessel/access/stream/memory_pool.h"
#include "tessel/access/package/file_package.h"
#include "tessel/access/package/tar_package.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/access/package/zip_package.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/access/xml/mcbxml.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/access/xml/xmdx_cursor.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/parallel/calc/formula_calculator.h"
#include "tessel/parallel/calc/poe_calculator.h"
#include "tessel/commkit/util/file_toolkit.h"
#include "tessel/commkit/command/command.h"
#include "tessel/commkit/command/task_mgr.h"
#include "tessel/commkit/command/time_trigger.h"

#endif
