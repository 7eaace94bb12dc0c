// Method table rows of terminal control (see control/method_list.h for the row format).
#pragma once

#define TRAX_NODE_METHODS(M)                                                               \
  M(SetUpORVANT, Byte, ::trax::Guard::Port(), )                                            \
  M(SetUpORVANT2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                      \
  M(SetUpDravon, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                       \
  M(SetUpPELN, Byte, ::trax::Guard::Port(), )                                              \
  M(SetUpPELNV2, Byte, ::trax::Guard::Port(), )                                            \
  M(SetUpPELN2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                        \
  M(SetUpZEP232V2, Byte, ::trax::Guard::Port(), (In, Byte, Model))                         \
  M(SetUpLintaro, Byte, ::trax::Guard::Port(), (In, Byte, Model))                          \
  M(SetUpOrvantPlus, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                   \
  M(TestNodeLink, Byte, TRAX_ALL_MODELS, )                                                 \
  M(HotReset, Byte, TRAX_ALL_MODELS, )                                                     \
  M(GetFirmwareVersion, Byte, TRAX_ALL_MODELS, )                                           \
  M(GetFirmwareVersion3, Byte, TRAX_ALL_MODELS, )

// Configuration blocks: SetCFG, GetCFG, SetCFG2, GetCFG2, FactoryCFG.
#define TRAX_CFG_METHODS(M)
// Parameters and network settings: SetConfig .. ApplyConfig.
#define TRAX_CONFIG_METHODS(M)
// Outputs: ActivateDigitalOutput .. SwitchBacklight.
#define TRAX_OUTPUT_METHODS(M)
// Inputs: TxDigitalInput, EnableOptBar, DisableOptBar, GetStatusReader.
#define TRAX_INPUT_METHODS(M)
