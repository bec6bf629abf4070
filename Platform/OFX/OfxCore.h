// The OpenFX C API as a plug-in and a host see it: the core (statuses, the host and plug-in records,
// the generic actions and properties) and the general suites (properties, memory, threads, messages).
// Declared here from the association's published reference; names and values are the standard's, so
// that the plug-in built against them loads in any OpenFX host.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every suite function and the plug-in's main entry return one of the kOfxStat codes below, with
// zero meaning success.
typedef int OfxStatus;
// Time on the host's timeline, kept as a double so fields and retimed effects can ask for
// fractional frames.
typedef double OfxTime;

// Opaque handles: each is a pointer to a structure only the host knows.
typedef struct OfxPropertySetStruct* OfxPropertySetHandle;
// A mutex is created and released through the multi-thread suite's mutexCreate and mutexDestroy,
// and the plug-in never looks inside it.
typedef struct OfxMutex* OfxMutexHandle;

// Plain value types that pass through the property and parameter suites by value or by pointer,
// and own no memory.
typedef struct OfxPointI {
    int x, y;
} OfxPointI;
typedef struct OfxPointD {
    double x, y;
} OfxPointD;
typedef struct OfxRangeI {
    int min, max;
} OfxRangeI;
typedef struct OfxRangeD {
    double min, max;
} OfxRangeD;
// Rectangles: (x1, y1) inside, (x2, y2) just outside; y grows upwards.
typedef struct OfxRectI {
    // Width is x2 - x1 and height is y2 - y1, so x1 = 0 and x2 = 1920 span 1920 columns, and x2 ==
    // x1 is an empty rectangle.
    int x1, y1, x2, y2;
} OfxRectI;
typedef struct OfxRectD {
    // Uses the same half-open convention, in double (canonical) coordinates, as regions of
    // definition and interest do.
    double x1, y1, x2, y2;
} OfxRectD;

// ---- statuses ----
#define kOfxStatOK 0
// Failure and reply codes. From an action, kOfxStatReplyDefault asks the host to do its own
// default for that action, while ReplyYes and ReplyNo answer questions such as a question-type
// message.
#define kOfxStatFailed ((int)1)
#define kOfxStatErrFatal ((int)2)
#define kOfxStatErrUnknown ((int)3)
#define kOfxStatErrMissingHostFeature ((int)4)
#define kOfxStatErrUnsupported ((int)5)
#define kOfxStatErrExists ((int)6)
#define kOfxStatErrFormat ((int)7)
#define kOfxStatErrMemory ((int)8)
#define kOfxStatErrBadHandle ((int)9)
#define kOfxStatErrBadIndex ((int)10)
#define kOfxStatErrValue ((int)11)
#define kOfxStatReplyYes ((int)12)
#define kOfxStatReplyNo ((int)13)
#define kOfxStatReplyDefault ((int)14)

// ---- the host and the plug-in ----
typedef struct OfxHost {
    // Passed back as the first argument of fetchSuite.
    OfxPropertySetHandle host;  // the host's own properties
    // Returns the host's suite struct for suiteName at suiteVersion, or null when the host lacks
    // that suite or version, so check each result before calling its function pointers.
    const void* (*fetchSuite)(OfxPropertySetHandle host, const char* suiteName, int suiteVersion);
} OfxHost;

// The single dispatch function: the host passes the action name, the handle it concerns (a
// descriptor or an instance) and property sets for inputs and outputs, and an action that takes
// none may get null for these.
typedef OfxStatus(OfxPluginEntryPoint)(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                                       OfxPropertySetHandle outArgs);

// A binary hands the host one of these records for each plug-in it holds.
typedef struct OfxPlugin {
    // Names the API family the record belongs to, for example kOfxImageEffectPluginApi, and
    // apiVersion gives its version; a host skips records it cannot serve.
    const char* pluginApi;
    int apiVersion;
    const char* pluginIdentifier;
    unsigned int pluginVersionMajor;
    unsigned int pluginVersionMinor;
    // The host calls this with its OfxHost before any action reaches mainEntry, so suites can be
    // fetched only after it has run.
    void (*setHost)(OfxHost* host);
    OfxPluginEntryPoint* mainEntry;
} OfxPlugin;

// What a binary exports (C linkage): the number of plug-ins it holds and each one's record.
typedef int (*OfxGetNumberOfPluginsFunc)(void);
// nth runs from 0 to one less than the count returned by the OfxGetNumberOfPluginsFunc export.
typedef OfxPlugin* (*OfxGetPluginFunc)(int nth);

// ---- generic actions ----
#define kOfxActionLoad "OfxActionLoad"
// mainEntry compares action names as strings. Load arrives once before Describe and Unload comes
// last, while CreateInstance and DestroyInstance bracket the life of each instance.
#define kOfxActionDescribe "OfxActionDescribe"
#define kOfxActionUnload "OfxActionUnload"
#define kOfxActionPurgeCaches "OfxActionPurgeCaches"
#define kOfxActionSyncPrivateData "OfxActionSyncPrivateData"
#define kOfxActionCreateInstance "OfxActionCreateInstance"
#define kOfxActionDestroyInstance "OfxActionDestroyInstance"
#define kOfxActionInstanceChanged "OfxActionInstanceChanged"
// Begin and EndInstanceChanged bracket a batch of InstanceChanged calls, and each of those carries
// kOfxPropChangeReason.
#define kOfxActionBeginInstanceChanged "OfxActionBeginInstanceChanged"
#define kOfxActionEndInstanceChanged "OfxActionEndInstanceChanged"
#define kOfxActionBeginInstanceEdit "OfxActionBeginInstanceEdit"
#define kOfxActionEndInstanceEdit "OfxActionEndInstanceEdit"

// ---- generic properties ----
#define kOfxPropAPIVersion "OfxPropAPIVersion"
// Property names go in the property argument of the property suite functions.
#define kOfxPropTime "OfxPropTime"
#define kOfxPropIsInteractive "OfxPropIsInteractive"
#define kOfxPluginPropFilePath "OfxPluginPropFilePath"
// A pointer slot the plug-in can use to attach its own data to an instance, read back with
// propGetPointer.
#define kOfxPropInstanceData "OfxPropInstanceData"
#define kOfxPropType "OfxPropType"
#define kOfxPropName "OfxPropName"
#define kOfxPropVersion "OfxPropVersion"
#define kOfxPropVersionLabel "OfxPropVersionLabel"
#define kOfxPropPluginDescription "OfxPropPluginDescription"
#define kOfxPropLabel "OfxPropLabel"
#define kOfxPropIcon "OfxPropIcon"
#define kOfxPropShortLabel "OfxPropShortLabel"
#define kOfxPropLongLabel "OfxPropLongLabel"
#define kOfxPropChangeReason "OfxPropChangeReason"
#define kOfxPropEffectInstance "OfxPropEffectInstance"
#define kOfxPropHostOSHandle "OfxPropHostOSHandle"

// Values of kOfxPropChangeReason: the edit came from the user, from the plug-in itself, or from
// the current time moving.
#define kOfxChangeUserEdited "OfxChangeUserEdited"
#define kOfxChangePluginEdited "OfxChangePluginEdited"
#define kOfxChangeTime "OfxChangeTime"

// Values of kOfxPropType.
#define kOfxTypeImageEffectHost "OfxTypeImageEffectHost"
#define kOfxTypeImageEffect "OfxTypeImageEffect"
#define kOfxTypeImageEffectInstance "OfxTypeImageEffectInstance"
#define kOfxTypeParameter "OfxTypeParameter"
#define kOfxTypeParameterInstance "OfxTypeParameterInstance"
#define kOfxTypeClip "OfxTypeClip"
#define kOfxTypeImage "OfxTypeImage"

// ---- property suite ----
#define kOfxPropertySuite "OfxPropertySuite"

// Each property is an array. The scalar functions address one element by index, the N variants
// copy count elements from index 0, propGetDimension reports how many elements there are, and
// propReset restores the default.
typedef struct OfxPropertySuiteV1 {
    OfxStatus (*propSetPointer)(OfxPropertySetHandle properties, const char* property, int index, void* value);
    OfxStatus (*propSetString)(OfxPropertySetHandle properties, const char* property, int index, const char* value);
    OfxStatus (*propSetDouble)(OfxPropertySetHandle properties, const char* property, int index, double value);
    OfxStatus (*propSetInt)(OfxPropertySetHandle properties, const char* property, int index, int value);
    OfxStatus (*propSetPointerN)(OfxPropertySetHandle properties, const char* property, int count, void* const* value);
    OfxStatus (*propSetStringN)(OfxPropertySetHandle properties, const char* property, int count,
                                const char* const* value);
    OfxStatus (*propSetDoubleN)(OfxPropertySetHandle properties, const char* property, int count, const double* value);
    OfxStatus (*propSetIntN)(OfxPropertySetHandle properties, const char* property, int count, const int* value);
    OfxStatus (*propGetPointer)(OfxPropertySetHandle properties, const char* property, int index, void** value);
    OfxStatus (*propGetString)(OfxPropertySetHandle properties, const char* property, int index, char** value);
    OfxStatus (*propGetDouble)(OfxPropertySetHandle properties, const char* property, int index, double* value);
    OfxStatus (*propGetInt)(OfxPropertySetHandle properties, const char* property, int index, int* value);
    OfxStatus (*propGetPointerN)(OfxPropertySetHandle properties, const char* property, int count, void** value);
    OfxStatus (*propGetStringN)(OfxPropertySetHandle properties, const char* property, int count, char** value);
    OfxStatus (*propGetDoubleN)(OfxPropertySetHandle properties, const char* property, int count, double* value);
    OfxStatus (*propGetIntN)(OfxPropertySetHandle properties, const char* property, int count, int* value);
    OfxStatus (*propReset)(OfxPropertySetHandle properties, const char* property);
    OfxStatus (*propGetDimension)(OfxPropertySetHandle properties, const char* property, int* count);
} OfxPropertySuiteV1;

// ---- memory suite ----
#define kOfxMemorySuite "OfxMemorySuite"

// Release each block from memoryAlloc with memoryFree; the handle argument can tie the block to an
// instance.
typedef struct OfxMemorySuiteV1 {
    OfxStatus (*memoryAlloc)(void* handle, size_t nBytes, void** allocatedData);
    OfxStatus (*memoryFree)(void* allocatedData);
} OfxMemorySuiteV1;

// ---- multi-thread suite ----
#define kOfxMultiThreadSuite "OfxMultiThreadSuite"

// Called once per spawned thread with threadIndex from 0 to threadMax - 1 and the same customArg,
// so work is split by index, for example rows from threadIndex*n/threadMax up to
// (threadIndex+1)*n/threadMax.
typedef void(OfxThreadFunctionV1)(unsigned int threadIndex, unsigned int threadMax, void* customArg);

typedef struct OfxMultiThreadSuiteV1 {
    // Runs func across nThreads threads and returns when all of them have finished.
    OfxStatus (*multiThread)(OfxThreadFunctionV1 func, unsigned int nThreads, void* customArg);
    OfxStatus (*multiThreadNumCPUs)(unsigned int* nCPUs);
    OfxStatus (*multiThreadIndex)(unsigned int* threadIndex);
    // Non-zero when the caller is a thread spawned by multiThread.
    int (*multiThreadIsSpawnedThread)(void);
    // The mutex starts with lockCount locks. Match each mutexLock with a mutexUnLock; mutexTryLock
    // returns a failure status instead of blocking when the mutex is held.
    OfxStatus (*mutexCreate)(OfxMutexHandle* mutex, int lockCount);
    OfxStatus (*mutexDestroy)(const OfxMutexHandle mutex);
    OfxStatus (*mutexLock)(const OfxMutexHandle mutex);
    OfxStatus (*mutexUnLock)(const OfxMutexHandle mutex);
    OfxStatus (*mutexTryLock)(const OfxMutexHandle mutex);
} OfxMultiThreadSuiteV1;

// ---- message suite ----
#define kOfxMessageSuite "OfxMessageSuite"

// Values for messageType; a Question message expects kOfxStatReplyYes or kOfxStatReplyNo back.
#define kOfxMessageFatal "OfxMessageFatal"
#define kOfxMessageError "OfxMessageError"
#define kOfxMessageWarning "OfxMessageWarning"
#define kOfxMessageMessage "OfxMessageMessage"
#define kOfxMessageLog "OfxMessageLog"
#define kOfxMessageQuestion "OfxMessageQuestion"

typedef struct OfxMessageSuiteV1 {
    // format and the trailing arguments are expanded as printf expands them.
    OfxStatus (*message)(void* handle, const char* messageType, const char* messageId, const char* format, ...);
} OfxMessageSuiteV1;

typedef struct OfxMessageSuiteV2 {
    OfxStatus (*message)(void* handle, const char* messageType, const char* messageId, const char* format, ...);
    // V2 adds a message that stays on the instance until clearPersistentMessage is called with the
    // same handle.
    OfxStatus (*setPersistentMessage)(void* handle, const char* messageType, const char* messageId, const char* format,
                                      ...);
    OfxStatus (*clearPersistentMessage)(void* handle);
} OfxMessageSuiteV2;

#ifdef __cplusplus
}
#endif
