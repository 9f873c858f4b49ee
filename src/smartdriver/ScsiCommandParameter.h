#pragma once
// The record of method 0 (SCSI_COMMAND_PARAMETER) is part of the driver's contract with its
// callers, kept with platform's records.
#include "platform/SmartDriverRecords.h"
