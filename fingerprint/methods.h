// Method table rows of the fingerprint-module bridge (see control/method_list.h for the row
// format). Ins and Data are byte strings: one character per byte, no code-page conversion.
#pragma once

// OutputFP: every model but 4. OutputUART: Models 5 to 10.
#define TRAX_FINGERPRINT_METHODS(M)                                                           \
  M(OutputFP, Byte, (::trax::Guard::For(::trax::ModelSet::Of({1, 2, 3, 5, 6, 7, 8, 9, 10}))), \
    (In, Bytes, Ins)(In, Bytes, Data))                                                        \
  M(OutputUART, Byte, (::trax::Guard::For(::trax::ModelSet::Range(5, 10))),                   \
    (In, Byte, NumUART)(In, Bytes, Ins)(In, Bytes, Data))
