// Method table rows of terminal control (see control/method_list.h for the row format).
#pragma once

// Each list macro applies the macro M passed to it once per method, so one set of rows can yield
// whatever code M expands to. A row gives M four arguments: name, return type, guard, and
// parameters as parenthesised groups. The groups stand side by side without commas, so they remain
// one argument; a method without parameters keeps the last comma and passes an empty one. The rows
// must stay joined by backslashes, and a // comment among them would swallow the rows after it,
// because lines are joined before comments are removed.
#define TRAX_NODE_METHODS(M)                                             \
  M(SetUpORVANT, Byte, ::trax::Guard::Port(), )                          \
  M(SetUpORVANT2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))    \
  M(SetUpDravon, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))     \
  M(SetUpPELN, Byte, ::trax::Guard::Port(), )                            \
  M(SetUpPELNV2, Byte, ::trax::Guard::Port(), )                          \
  M(SetUpPELN2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))      \
  M(SetUpZEP232V2, Byte, ::trax::Guard::Port(), (In, Byte, Model))       \
  M(SetUpLintaro, Byte, ::trax::Guard::Port(), (In, Byte, Model))        \
  M(SetUpOrvantPlus, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0)) \
  M(TestNodeLink, Byte, TRAX_ALL_MODELS, )                               \
  M(HotReset, Byte, TRAX_ALL_MODELS, )                                   \
  M(GetFirmwareVersion, Byte, TRAX_ALL_MODELS, )                         \
  M(GetFirmwareVersion3, Byte, TRAX_ALL_MODELS, )

// Configuration blocks: SetCFG, GetCFG, SetCFG2, GetCFG2, FactoryCFG.
#define TRAX_TERMINAL_CFG2_GUARD \
  (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 4, 10}).With(6, 1)))
// Not the CFG2 set: Model 4 has the CFG2 block but no FactoryCFG, while Models 5, 7, 8 and 9 have
// FactoryCFG but no CFG2 block. On Models 5 to 10 FactoryConfig sends 08h as well, so only the
// group of the waiting command tells the two answers apart.
#define TRAX_TERMINAL_FACTORY_CFG_GUARD \
  (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 5, 6, 7, 8, 9, 10})))
// The order is the wire order: SendBlock puts Cfg0 first and Cfg5 last.
#define TRAX_TERMINAL_CFG_BLOCK \
  (In, Byte, Cfg0)(In, Byte, Cfg1)(In, Byte, Cfg2)(In, Byte, Cfg3)(In, Byte, Cfg4)(In, Byte, Cfg5)
// Setter and getter of a block share one guard, so a model that may write a block may also read it
// back.
#define TRAX_CFG_METHODS(M)                                           \
  M(SetCFG, Byte, TRAX_ALL_MODELS, TRAX_TERMINAL_CFG_BLOCK)           \
  M(GetCFG, Byte, TRAX_ALL_MODELS, )                                  \
  M(SetCFG2, Byte, TRAX_TERMINAL_CFG2_GUARD, TRAX_TERMINAL_CFG_BLOCK) \
  M(GetCFG2, Byte, TRAX_TERMINAL_CFG2_GUARD, )                        \
  M(FactoryCFG, Byte, TRAX_TERMINAL_FACTORY_CFG_GUARD, )

// Parameters and network settings: SetConfig .. ApplyConfig, Models 5 to 10.
#define TRAX_TERMINAL_CONFIG_GUARD (::trax::Guard::For(::trax::ModelSet::Range(5, 10)))
// ValPar is a Byte in SetConfig but Text in SetConfigNet, where Param decides the conversion:
// "1001" for Param 7 becomes 10h 01h. SelCfg defaults to 0, which FactoryConfig sends as no
// argument at all, while 2 goes out as one byte.
#define TRAX_CONFIG_METHODS(M)                                                           \
  M(SetConfig, Byte, TRAX_TERMINAL_CONFIG_GUARD, (In, Byte, Param)(In, Byte, ValPar))    \
  M(GetConfig, Byte, TRAX_TERMINAL_CONFIG_GUARD, (In, Byte, Param))                      \
  M(SetConfigNet, Byte, TRAX_TERMINAL_CONFIG_GUARD, (In, Byte, Param)(In, Text, ValPar)) \
  M(GetConfigNet, Byte, TRAX_TERMINAL_CONFIG_GUARD, (In, Byte, Param))                   \
  M(FactoryConfig, Byte, TRAX_TERMINAL_CONFIG_GUARD, (Opt, Byte, SelCfg, 0))             \
  M(ApplyConfig, Byte, TRAX_TERMINAL_CONFIG_GUARD, )

// Outputs: ActivateDigitalOutput .. SwitchBacklight.
#define TRAX_TERMINAL_DISPLAY_GUARD (::trax::Guard::For(::trax::ModelSet::Of({1, 5, 7, 9, 10})))
// The display set without Model 1, which takes the display methods but neither backlight method.
#define TRAX_TERMINAL_BACKLIGHT_GUARD (::trax::Guard::For(::trax::ModelSet::Of({5, 7, 9, 10})))
// In (In, Text, Text) the first Text is the type and the second the parameter's name.
#define TRAX_OUTPUT_METHODS(M)                                                         \
  M(ActivateDigitalOutput, Byte, TRAX_ALL_MODELS, (In, Byte, NumOut)(In, Byte, TTime)) \
  M(SwitchDigitalOutput, Byte, TRAX_ALL_MODELS, (In, Byte, NumOut)(In, Boolean, Mode)) \
  M(CloseRelay, Byte, TRAX_ALL_MODELS, (In, Byte, NumRelay)(In, Byte, TTime))          \
  M(ActivateRelay, Byte, TRAX_ALL_MODELS, (In, Byte, NumRelay)(In, Byte, TTime))       \
  M(SwitchRelay, Byte, TRAX_ALL_MODELS, (In, Byte, NumRelay)(In, Boolean, Mode))       \
  M(ClearDisplay, Byte, TRAX_TERMINAL_DISPLAY_GUARD, )                                 \
  M(WriteDisplay, Byte, TRAX_TERMINAL_DISPLAY_GUARD, (In, Text, Text))                 \
  M(WriteDisplay2, Byte, TRAX_TERMINAL_DISPLAY_GUARD,                                  \
    (In, Text, Text)(In, Byte, TLight)(In, Byte, TBeep))                               \
  M(ActivateBacklight, Byte, TRAX_TERMINAL_BACKLIGHT_GUARD, (In, Byte, TTime))         \
  M(SwitchBacklight, Byte, TRAX_TERMINAL_BACKLIGHT_GUARD, (In, Boolean, Mode))

// Inputs: TxDigitalInput, EnableOptBar, DisableOptBar, GetStatusReader.
#define TRAX_INPUT_METHODS(M)                                                                \
  M(TxDigitalInput, Byte, TRAX_ALL_MODELS, )                                                 \
  M(EnableOptBar, Byte,                                                                      \
    (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 5, 7, 9, 10}).With(6, 0).With(8, 0))), ) \
  M(DisableOptBar, Byte,                                                                     \
    (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 5, 7, 8, 9, 10}).With(6, 0))), )         \
  M(GetStatusReader, Byte,                                                                   \
    (::trax::Guard::For(::trax::ModelSet::Of({5, 7, 8, 9, 10}).With(6, 0))),                 \
    (In, Byte, NumReader))
