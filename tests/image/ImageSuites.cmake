# The black-box suites that run a second time with the driver loaded from its
# PE32+ image (VARSTORE_DRIVER_IMAGE set). Tests that read the driver's memory
# through Machine::Driver() or vs::gVarDriver have nothing to read there (the
# instance lives inside the image) and stay host-only; they are excluded by name.
set(IMAGE_BLACKBOX_SUITES
  VarstoreTool* VarPolicyVcpc* StartupBoot* StartupFailure* StartupComm*
  PowerLoss* SetupMapEntry* ImageBoot* ImageTool*
  PreMemoryList PreMemoryVariableHob MachineConfigCheck MachineHobs MachinePower BootSideMailbox BootSideStart
  MirrorBootAddressVolatile)
# Single tests of suites that otherwise read the instance.
set(IMAGE_BLACKBOX_TESTS
  MachineBoot.BlankDefaultImageBootsAndVariablesSurviveReboot
  MachineBoot.WithoutSmmRuntimeServicesTheSystemTableIsPatched
  MachineBoot.FlashContentsAtFirstPowerOn
  MachineBoot.VariablesLaidOutInFlashAreServed
  MachineBoot.MissingOrBrokenPlatformPiecesFailTheLoad
  MachineBoot.OptionalPlatformPiecesMayBeAbsent
  MachineComm.CommunicationBufferReachesTheHandler
  BootSideMirroring.StopByteEndsMirroringForTheBoot
  BootSideMirroring.MainCopyOfAnotherSizeDisablesMirroringAtStart
  MirrorMerge.RequestedMergeReplacesTheMainStore
  MirrorMerge.UnsoundBootDescriptorIsNotMerged
  MirrorTest.RefusedRequestChangesNoCopy
  MirrorBootAddress.ContextInSmramOrWrappingFailsTheLoad
  BringUpDefaults.NoResetWithoutRequest)
# CommBufferTest calls the handler on the instance (vs::HandleVarComm) and reads
# its flags, so it is host-only as a whole; the communication buffer of the
# image is exercised by StartupComm*, MachineComm and the tool suites.
# The rest of MachineBoot, MachineComm, BootSideMirroring, Mirror*, BringUp* reads the
# store set, scratch pool, boot copies or index in the instance. Host-only in the suites above, and why:
#   StartupBoot.BlankFlash...          reads the store set and scratch pool in the instance
#   StartupFailure.ShortMailbox...     reads the store set in the instance
#   StartupFailure.NameIndexPool...    picks the allocation to fail from the instance's state
#   PowerLoss...write_that_triggers_a_reclaim* fills the store to the brim by reading its free pointer
#   StartupComm.BuffersRightBelowAndAbove...  writes the first bytes of SMRAM from host code, where
#                                      an image boot keeps the image's read-only headers
#   VarstoreTool.RelocationAdopts...   calls the linked-in driver's store update protocol object
#                                      (vs::gStoreUpdateProtocol), not the one the image installed
set(IMAGE_HOST_ONLY
  StartupBoot.BlankFlashIsFormattedAndEverythingIsInstalled
  StartupFailure.ShortMailboxIsRefusedBeforeTheStoresAreTouched
  StartupFailure.NameIndexPoolMissingIsNoError
  PowerLoss/PowerLossCampaign.EveryCutPointInEveryMode/write_that_triggers_a_reclaim*
  VarstoreTool.RelocationAdoptsAnAreaTheToolFormatted
  StartupComm.BuffersRightBelowAndAboveSmramAreServed)
list(JOIN IMAGE_BLACKBOX_SUITES ".*:" _suites)
list(JOIN IMAGE_BLACKBOX_TESTS ":" _tests)
list(JOIN IMAGE_HOST_ONLY ":" _host_only)
set(IMAGE_BLACKBOX_FILTER "${_suites}.*:${_tests}")
if(_host_only)
  string(APPEND IMAGE_BLACKBOX_FILTER "-${_host_only}")
endif()
