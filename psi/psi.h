// The PSI/SI section codec: sections and reassembly, the sub-table demultiplexer and
// the PAT, CAT, PMT, SDT, BAT, EIT and NIT tables.
#pragma once

#include "psi/psi_demux.h"
#include "psi/psi_section.h"
#include "psi/psi_tables.h"
