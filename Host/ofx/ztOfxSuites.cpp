// The suites the OpenFX stand-in hands the plug-in: properties, parameters, the image effect, memory,
// threads and messages. Every function checks its handles and answers with an OpenFX status.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ztOfxInternal.h"

namespace ztofx {

namespace {

// Process-wide counts for what carries no handle (mutexes, plain memory).
std::atomic<long> g_memory{0}, g_mutexes{0};

}  // namespace

// The count covers both the memory suite's blocks and the image effect suite's image memory, since
// both allocators bump the same counter; it is process-wide, so every host in the process adds to
// it.
long ProcessMemoryHeld() { return g_memory.load(); }
long ProcessMutexesHeld() { return g_mutexes.load(); }

// ---- property sets ----

namespace {

// Finds or creates the named property and makes its vector of the given type hold at least index +
// 1 values, filling new ones with empty strings, zeros or nulls. A property of another type is
// replaced by an empty one of this type, so its old values are lost. For example SetI("x", 7, 2)
// on an unset property gives i = {0, 0, 7}. Callers hold the set's mutex, and index must be 0 or
// more.
Prop& Slot(std::map<std::string, Prop>& props, const std::string& name, char type, int index) {
    Prop& p = props[name];
    if (p.type != type) p = Prop{type, {}, {}, {}, {}};
    const size_t n = static_cast<size_t>(index) + 1;
    if (type == 's' && p.s.size() < n) p.s.resize(n);
    if (type == 'i' && p.i.size() < n) p.i.resize(n);
    if (type == 'd' && p.d.size() < n) p.d.resize(n);
    if (type == 'p' && p.p.size() < n) p.p.resize(n);
    return p;
}

}  // namespace

// The host-side setters go through Slot, so unlike the suite's setters they silently retype a
// property instead of refusing with kOfxStatErrValue.
void PropertySet::SetS(const std::string& name, const std::string& v, int index) {
    std::lock_guard<std::mutex> lock(m);
    Slot(props, name, 's', index).s[index] = v;
}
void PropertySet::SetI(const std::string& name, int v, int index) {
    std::lock_guard<std::mutex> lock(m);
    Slot(props, name, 'i', index).i[index] = v;
}
void PropertySet::SetD(const std::string& name, double v, int index) {
    std::lock_guard<std::mutex> lock(m);
    Slot(props, name, 'd', index).d[index] = v;
}
void PropertySet::SetP(const std::string& name, void* v, int index) {
    std::lock_guard<std::mutex> lock(m);
    Slot(props, name, 'p', index).p[index] = v;
}
// An unset property, one of another type, or an index past its values all give dflt rather than an
// error.
std::string PropertySet::GetS(const std::string& name, int index, const std::string& dflt) const {
    std::lock_guard<std::mutex> lock(m);
    auto it = props.find(name);
    return it != props.end() && it->second.type == 's' && index < static_cast<int>(it->second.s.size())
               ? it->second.s[index]
               : dflt;
}
int PropertySet::GetI(const std::string& name, int index, int dflt) const {
    std::lock_guard<std::mutex> lock(m);
    auto it = props.find(name);
    return it != props.end() && it->second.type == 'i' && index < static_cast<int>(it->second.i.size())
               ? it->second.i[index]
               : dflt;
}
// Unlike GetS and GetI, this also reads int properties, converting them, so an int property
// holding 3 reads as 3.0; a negative index gives dflt.
double PropertySet::GetD(const std::string& name, int index, double dflt) const {
    std::lock_guard<std::mutex> lock(m);
    auto it = props.find(name);
    if (it == props.end() || index < 0) return dflt;
    if (it->second.type == 'd' && index < static_cast<int>(it->second.d.size())) return it->second.d[index];
    if (it->second.type == 'i' && index < static_cast<int>(it->second.i.size())) return it->second.i[index];
    return dflt;
}
// The count of values of the property's own type, or 0 when it was never set.
int PropertySet::Dimension(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m);
    auto it = props.find(name);
    return it == props.end() ? 0 : it->second.size();
}

// The tag is the first member, so reading it through a handle to any tagged object tells the kinds
// apart; a null handle or a different tag gives null.
PropertySet* AsProps(OfxPropertySetHandle h) {
    auto* p = reinterpret_cast<PropertySet*>(h);
    return p && p->tag == kTagProps ? p : nullptr;
}

Effect* AsEffect(OfxImageEffectHandle h) {
    auto* e = reinterpret_cast<Effect*>(h);
    return e && e->tag == kTagEffect ? e : nullptr;
}

// Linear search that returns the first match; names are unique because ParamDefine refuses a name
// already defined.
Param* ParamSet::Find(const std::string& name) const {
    for (const auto& p : params) {
        if (p->name == name) return p.get();
    }
    return nullptr;
}

Clip* Effect::FindClip(const std::string& name) const {
    for (const auto& c : clips) {
        if (c->name == name) return c.get();
    }
    return nullptr;
}

// Caller holds m. With no keys the plain value applies; before the first key the first key's
// value, after the last the last key's. Between keys only Double, Double2D and Double3D
// interpolate; every other type, RGB and RGBA included, holds the earlier key. Example: keys {0:
// [0], 10: [100]} at time 2.5 give lower_bound at 10, lo at 0, f = 0.25, so [25].
std::vector<double> Param::At(double time) const {
    if (keys.empty()) return value;
    auto hi = keys.lower_bound(time);
    if (hi == keys.begin()) return hi->second;
    if (hi == keys.end()) return std::prev(hi)->second;
    if (hi->first == time) return hi->second;
    auto lo = std::prev(hi);
    const bool smooth = type == kOfxParamTypeDouble || type == kOfxParamTypeDouble2D || type == kOfxParamTypeDouble3D;
    if (!smooth) return lo->second;
    const double f = (time - lo->first) / (hi->first - lo->first);
    std::vector<double> v(lo->second.size());
    for (size_t k = 0; k < v.size(); ++k) v[k] = lo->second[k] + (hi->second[k] - lo->second[k]) * f;
    return v;
}

namespace {

template <typename T, typename Pick>
OfxStatus SetN(OfxPropertySetHandle h, const char* name, int index, const T& v, char type, Pick pick) {
    PropertySet* ps = AsProps(h);
    if (!ps) return kOfxStatErrBadHandle;
    if (!name || index < 0 || index > 1024) return !name ? kOfxStatErrUnknown : kOfxStatErrBadIndex;
    std::lock_guard<std::mutex> lock(ps->m);
    auto it = ps->props.find(name);
    if (it != ps->props.end() && it->second.type != type) return kOfxStatErrValue;
    Prop& p = Slot(ps->props, name, type, index);
    pick(p)[index] = v;
    return kOfxStatOK;
}

// The checks run in a fixed order, so a property that is both unset and mistyped reports
// kOfxStatErrUnknown first, then type, then index.
template <typename T, typename Pick>
OfxStatus GetN(OfxPropertySetHandle h, const char* name, int index, T* out, char type, Pick pick) {
    PropertySet* ps = AsProps(h);
    if (!ps) return kOfxStatErrBadHandle;
    if (!name || !out) return kOfxStatErrUnknown;
    std::lock_guard<std::mutex> lock(ps->m);
    auto it = ps->props.find(name);
    if (it == ps->props.end()) return kOfxStatErrUnknown;
    if (it->second.type != type) return kOfxStatErrValue;
    auto& vec = pick(it->second);
    if (index < 0 || index >= static_cast<int>(vec.size())) return kOfxStatErrBadIndex;
    *out = vec[index];
    return kOfxStatOK;
}

// Each picker returns the vector that matches a type letter, so SetN and GetN can share one body
// for all four types.
auto PickS = [](Prop& p) -> std::vector<std::string>& { return p.s; };
auto PickI = [](Prop& p) -> std::vector<int>& { return p.i; };
auto PickD = [](Prop& p) -> std::vector<double>& { return p.d; };
auto PickP = [](Prop& p) -> std::vector<void*>& { return p.p; };

OfxStatus PropSetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) { return SetN(h, n, i, v, 'p', PickP); }
// A null string is refused before the set is looked at, so nothing is created for it.
OfxStatus PropSetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
    if (!v) return kOfxStatErrValue;
    return SetN(h, n, i, std::string(v), 's', PickS);
}
OfxStatus PropSetDouble(OfxPropertySetHandle h, const char* n, int i, double v) { return SetN(h, n, i, v, 'd', PickD); }
OfxStatus PropSetInt(OfxPropertySetHandle h, const char* n, int i, int v) { return SetN(h, n, i, v, 'i', PickI); }

// A count of 0 with a null array succeeds and changes nothing. The first failing element stops the
// loop, and the elements before it stay set: with count 3 and a failure at element 1, element 0 is
// kept and element 1's status is returned.
template <typename T, typename F>
OfxStatus SetMany(int count, const T* v, F set) {
    if (count < 0 || (count > 0 && !v)) return kOfxStatErrValue;
    for (int k = 0; k < count; ++k) {
        if (OfxStatus st = set(k, v[k])) return st;
    }
    return kOfxStatOK;
}

OfxStatus PropSetPointerN(OfxPropertySetHandle h, const char* n, int c, void* const* v) {
    return SetMany(c, v, [&](int k, void* x) { return PropSetPointer(h, n, k, x); });
}
OfxStatus PropSetStringN(OfxPropertySetHandle h, const char* n, int c, const char* const* v) {
    return SetMany(c, v, [&](int k, const char* x) { return PropSetString(h, n, k, x); });
}
OfxStatus PropSetDoubleN(OfxPropertySetHandle h, const char* n, int c, const double* v) {
    return SetMany(c, v, [&](int k, double x) { return PropSetDouble(h, n, k, x); });
}
OfxStatus PropSetIntN(OfxPropertySetHandle h, const char* n, int c, const int* v) {
    return SetMany(c, v, [&](int k, int x) { return PropSetInt(h, n, k, x); });
}

OfxStatus PropGetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
    return GetN(h, n, i, v, 'p', PickP);
}
// Written out in full rather than through GetN because the caller gets a pointer into the stored
// string, not a copy.
OfxStatus PropGetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
    PropertySet* ps = AsProps(h);
    if (!ps) return kOfxStatErrBadHandle;
    if (!n || !v) return kOfxStatErrUnknown;
    std::lock_guard<std::mutex> lock(ps->m);
    auto it = ps->props.find(n);
    if (it == ps->props.end()) return kOfxStatErrUnknown;
    if (it->second.type != 's') return kOfxStatErrValue;
    if (i < 0 || i >= static_cast<int>(it->second.s.size())) return kOfxStatErrBadIndex;
    // Valid while the property keeps this value, as hosts promise.
    *v = const_cast<char*>(it->second.s[i].c_str());
    return kOfxStatOK;
}
OfxStatus PropGetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
    return GetN(h, n, i, v, 'd', PickD);
}
OfxStatus PropGetInt(OfxPropertySetHandle h, const char* n, int i, int* v) { return GetN(h, n, i, v, 'i', PickI); }

// Same contract as SetMany: the first failing element's status is returned, and the outputs before
// it are already written.
template <typename T, typename F>
OfxStatus GetMany(int count, T* v, F get) {
    if (count < 0 || (count > 0 && !v)) return kOfxStatErrValue;
    for (int k = 0; k < count; ++k) {
        if (OfxStatus st = get(k, &v[k])) return st;
    }
    return kOfxStatOK;
}
OfxStatus PropGetPointerN(OfxPropertySetHandle h, const char* n, int c, void** v) {
    return GetMany(c, v, [&](int k, void** x) { return PropGetPointer(h, n, k, x); });
}
OfxStatus PropGetStringN(OfxPropertySetHandle h, const char* n, int c, char** v) {
    return GetMany(c, v, [&](int k, char** x) { return PropGetString(h, n, k, x); });
}
OfxStatus PropGetDoubleN(OfxPropertySetHandle h, const char* n, int c, double* v) {
    return GetMany(c, v, [&](int k, double* x) { return PropGetDouble(h, n, k, x); });
}
OfxStatus PropGetIntN(OfxPropertySetHandle h, const char* n, int c, int* v) {
    return GetMany(c, v, [&](int k, int* x) { return PropGetInt(h, n, k, x); });
}
// The property is removed entirely, so later reads give kOfxStatErrUnknown rather than a default,
// and a later set may give it any type.
OfxStatus PropReset(OfxPropertySetHandle h, const char* n) {
    PropertySet* ps = AsProps(h);
    if (!ps) return kOfxStatErrBadHandle;
    if (!n) return kOfxStatErrUnknown;
    std::lock_guard<std::mutex> lock(ps->m);
    return ps->props.erase(n) ? kOfxStatOK : kOfxStatErrUnknown;
}
// The count of values held for the property's own type, the same figure PropertySet::Dimension
// gives.
OfxStatus PropGetDimension(OfxPropertySetHandle h, const char* n, int* count) {
    PropertySet* ps = AsProps(h);
    if (!ps) return kOfxStatErrBadHandle;
    if (!n || !count) return kOfxStatErrUnknown;
    std::lock_guard<std::mutex> lock(ps->m);
    auto it = ps->props.find(n);
    if (it == ps->props.end()) return kOfxStatErrUnknown;
    *count = it->second.size();
    return kOfxStatOK;
}

// ---- parameters ----

Param* AsParam(OfxParamHandle h) {
    // Tag check as in AsProps, so a property set or clip handle passed here gives null and the
    // caller answers kOfxStatErrBadHandle.
    auto* p = reinterpret_cast<Param*>(h);
    return p && p->tag == kTagParam ? p : nullptr;
}
ParamSet* AsParamSet(OfxParamSetHandle h) {
    auto* p = reinterpret_cast<ParamSet*>(h);
    return p && p->tag == kTagParamSet ? p : nullptr;
}

// The number of values a parameter type carries: 2 for the 2D types, 3 for the 3D types and RGB, 4
// for RGBA, and 1 for everything else, strings, pages, groups and buttons included.
int DimsOf(const std::string& type) {
    if (type == kOfxParamTypeDouble2D || type == kOfxParamTypeInteger2D) return 2;
    if (type == kOfxParamTypeDouble3D || type == kOfxParamTypeInteger3D || type == kOfxParamTypeRGB) return 3;
    if (type == kOfxParamTypeRGBA) return 4;
    return 1;
}

// The types whose values SetValue and GetValue pass as doubles through the variable arguments.
bool IsDoubleType(const std::string& t) {
    return t == kOfxParamTypeDouble || t == kOfxParamTypeDouble2D || t == kOfxParamTypeDouble3D ||
           t == kOfxParamTypeRGB || t == kOfxParamTypeRGBA;
}

// The types passed as ints; choices and booleans are stored as doubles internally and truncated
// back on read.
bool IsIntType(const std::string& t) {
    return t == kOfxParamTypeInteger || t == kOfxParamTypeChoice || t == kOfxParamTypeBoolean ||
           t == kOfxParamTypeInteger2D || t == kOfxParamTypeInteger3D;
}

// Only the listed types may be defined; others give kOfxStatErrUnknown. The new parameter starts
// at zero in each dimension, and its name, script name and label are all the given name. The
// returned property handle points into a Param owned by unique_ptr, so it stays valid as the set's
// vector grows.
OfxStatus ParamDefine(OfxParamSetHandle set, const char* type, const char* name, OfxPropertySetHandle* props) {
    ParamSet* ps = AsParamSet(set);
    if (!ps) return kOfxStatErrBadHandle;
    if (!type || !name) return kOfxStatErrUnknown;
    const std::string t = type;
    if (!IsDoubleType(t) && !IsIntType(t) && t != kOfxParamTypeString && t != kOfxParamTypePage &&
        t != kOfxParamTypeGroup && t != kOfxParamTypePushButton && t != kOfxParamTypeCustom) {
        return kOfxStatErrUnknown;
    }
    if (ps->Find(name)) return kOfxStatErrExists;
    auto p = std::make_unique<Param>();
    p->name = name;
    p->type = t;
    p->dims = DimsOf(t);
    p->value.assign(p->dims, 0.0);
    p->props.SetS(kOfxPropType, kOfxTypeParameter);
    p->props.SetS(kOfxParamPropType, t);
    p->props.SetS(kOfxPropName, name);
    p->props.SetS(kOfxParamPropScriptName, name);
    p->props.SetS(kOfxPropLabel, name);
    if (props) *props = p->props.handle();
    ps->params.push_back(std::move(p));
    return kOfxStatOK;
}

// Either output pointer may be null, so a caller can fetch only the handle or only the properties.
OfxStatus ParamGetHandle(OfxParamSetHandle set, const char* name, OfxParamHandle* param, OfxPropertySetHandle* props) {
    ParamSet* ps = AsParamSet(set);
    if (!ps) return kOfxStatErrBadHandle;
    if (!name) return kOfxStatErrUnknown;
    Param* p = ps->Find(name);
    if (!p) return kOfxStatErrUnknown;
    if (param) *param = reinterpret_cast<OfxParamHandle>(p);
    if (props) *props = p->props.handle();
    return kOfxStatOK;
}

OfxStatus ParamSetGetPropertySet(OfxParamSetHandle set, OfxPropertySetHandle* props) {
    ParamSet* ps = AsParamSet(set);
    if (!ps) return kOfxStatErrBadHandle;
    if (!props) return kOfxStatErrValue;
    *props = ps->props.handle();
    return kOfxStatOK;
}

OfxStatus ParamGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* props) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    if (!props) return kOfxStatErrValue;
    *props = p->props.handle();
    return kOfxStatOK;
}

// The value at time t into the caller's pointers (double* or int* per dimension, char** for strings).
OfxStatus GetValue(Param* p, double t, va_list ap) {
    // String parameters answer with the first value of their default property, not with anything
    // set later, as SetValue refuses strings. The pointer is into that stored string, or a static
    // empty string when there is no default.
    if (p->type == kOfxParamTypeString) {
        char** out = va_arg(ap, char**);
        if (!out) return kOfxStatErrValue;
        std::lock_guard<std::mutex> lock(p->props.m);
        auto it = p->props.props.find(kOfxParamPropDefault);
        static char empty[] = "";
        *out = it != p->props.props.end() && it->second.type == 's' && !it->second.s.empty()
                   ? const_cast<char*>(it->second.s[0].c_str())
                   : empty;
        return kOfxStatOK;
    }
    // The value is copied under the parameter's own mutex so the outputs can be written without
    // holding it.
    std::vector<double> v;
    {
        std::lock_guard<std::mutex> lock(p->m);
        v = p->At(t);
    }
    // One double* is read per dimension; the caller must pass exactly dims pointers. A null
    // pointer stops with kOfxStatErrValue after the earlier dimensions were written.
    if (IsDoubleType(p->type)) {
        for (int k = 0; k < p->dims; ++k) {
            double* out = va_arg(ap, double*);
            if (!out) return kOfxStatErrValue;
            *out = v[k];
        }
        return kOfxStatOK;
    }
    // Ints are truncated from the stored doubles, so a stored 2.9 reads as 2.
    if (IsIntType(p->type)) {
        for (int k = 0; k < p->dims; ++k) {
            int* out = va_arg(ap, int*);
            if (!out) return kOfxStatErrValue;
            *out = static_cast<int>(v[k]);
        }
        return kOfxStatOK;
    }
    // Pages, groups, push buttons and custom parameters carry no value here.
    return kOfxStatErrUnsupported;
}

// Values are read before the lock, one per dimension, ints as int because of argument promotion.
// With a time the key at that time is added or replaced; without one every key is cleared, so a
// plain set drops any animation. Unsupported types leave the parameter unchanged.
OfxStatus SetValue(Param* p, const double* t, va_list ap) {
    std::vector<double> v(p->dims);
    if (IsDoubleType(p->type)) {
        for (int k = 0; k < p->dims; ++k) v[k] = va_arg(ap, double);
    } else if (IsIntType(p->type)) {
        for (int k = 0; k < p->dims; ++k) v[k] = va_arg(ap, int);
    } else {
        return kOfxStatErrUnsupported;
    }
    std::lock_guard<std::mutex> lock(p->m);
    if (t) {
        p->keys[*t] = v;
    } else {
        p->keys.clear();
        p->value = v;
    }
    return kOfxStatOK;
}

// A render on this thread supplies its time, so ParamGetValue during a render reads the parameter
// at the render's frame; anywhere else it reads at time 0.
double CurrentTime() {
    RenderContext* r = CurrentRender();
    return r ? r->time : 0.0;
}

OfxStatus ParamGetValue(OfxParamHandle h, ...) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    va_list ap;
    va_start(ap, h);
    const OfxStatus st = GetValue(p, CurrentTime(), ap);
    va_end(ap);
    return st;
}
OfxStatus ParamGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    va_list ap;
    va_start(ap, t);
    const OfxStatus st = GetValue(p, t, ap);
    va_end(ap);
    return st;
}
// Only the handle is checked; derivatives and integrals are never computed.
OfxStatus ParamGetDerivative(OfxParamHandle h, OfxTime, ...) {
    return AsParam(h) ? kOfxStatErrUnsupported : kOfxStatErrBadHandle;
}
OfxStatus ParamGetIntegral(OfxParamHandle h, OfxTime, OfxTime, ...) {
    return AsParam(h) ? kOfxStatErrUnsupported : kOfxStatErrBadHandle;
}
OfxStatus ParamSetValue(OfxParamHandle h, ...) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    va_list ap;
    va_start(ap, h);
    const OfxStatus st = SetValue(p, nullptr, ap);
    va_end(ap);
    return st;
}
OfxStatus ParamSetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    va_list ap;
    va_start(ap, t);
    const OfxStatus st = SetValue(p, &t, ap);
    va_end(ap);
    return st;
}
// Counts the keys only, not the plain value.
OfxStatus ParamGetNumKeys(OfxParamHandle h, unsigned int* n) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    if (!n) return kOfxStatErrValue;
    std::lock_guard<std::mutex> lock(p->m);
    *n = static_cast<unsigned int>(p->keys.size());
    return kOfxStatOK;
}
// The map keeps times sorted, so nth counts from the earliest key: keys set at 5 and then 1 give
// time 1 for nth 0.
OfxStatus ParamGetKeyTime(OfxParamHandle h, unsigned int nth, OfxTime* t) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    if (!t) return kOfxStatErrValue;
    std::lock_guard<std::mutex> lock(p->m);
    if (nth >= p->keys.size()) return kOfxStatErrBadIndex;
    *t = std::next(p->keys.begin(), nth)->first;
    return kOfxStatOK;
}
// Direction 0 finds the key exactly at t, a negative direction the last key before t, a positive
// one the first key after t. Keys at 1, 5 and 9 with t = 5 give 0, 1 and 2 for negative, zero and
// positive; no such key gives kOfxStatFailed.
OfxStatus ParamGetKeyIndex(OfxParamHandle h, OfxTime t, int direction, int* index) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    if (!index) return kOfxStatErrValue;
    std::lock_guard<std::mutex> lock(p->m);
    int k = 0;
    int found = -1;
    for (const auto& key : p->keys) {
        if ((direction == 0 && key.first == t) || (direction < 0 && key.first < t)) found = k;
        if (direction > 0 && key.first > t) {
            found = k;
            break;
        }
        ++k;
    }
    if (found < 0) return kOfxStatFailed;
    *index = found;
    return kOfxStatOK;
}
// Only a key at exactly that time is removed. Once the last key is gone, At falls back to the
// plain value, which setting keys never updates.
OfxStatus ParamDeleteKey(OfxParamHandle h, OfxTime t) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    std::lock_guard<std::mutex> lock(p->m);
    return p->keys.erase(t) ? kOfxStatOK : kOfxStatErrBadIndex;
}
// The earliest key's value becomes the constant value: keys {2: [4], 8: [6]} leave the value [4].
OfxStatus ParamDeleteAllKeys(OfxParamHandle h) {
    Param* p = AsParam(h);
    if (!p) return kOfxStatErrBadHandle;
    std::lock_guard<std::mutex> lock(p->m);
    if (!p->keys.empty()) p->value = p->keys.begin()->second;
    p->keys.clear();
    return kOfxStatOK;
}
// Both handles are checked, but nothing is copied.
OfxStatus ParamCopy(OfxParamHandle to, OfxParamHandle from, OfxTime, const OfxRangeD*) {
    return AsParam(to) && AsParam(from) ? kOfxStatErrUnsupported : kOfxStatErrBadHandle;
}
// Edit brackets do nothing beyond checking the set's handle; values change at once either way.
OfxStatus ParamEditBegin(OfxParamSetHandle set, const char*) {
    return AsParamSet(set) ? kOfxStatOK : kOfxStatErrBadHandle;
}
OfxStatus ParamEditEnd(OfxParamSetHandle set) { return AsParamSet(set) ? kOfxStatOK : kOfxStatErrBadHandle; }

// ---- image effect ----

Clip* AsClip(OfxImageClipHandle h) {
    // Tag check as in AsProps.
    auto* c = reinterpret_cast<Clip*>(h);
    return c && c->tag == kTagClip ? c : nullptr;
}

OfxStatus GetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* props) {
    Effect* e = AsEffect(h);
    if (!e) return kOfxStatErrBadHandle;
    if (!props) return kOfxStatErrValue;
    *props = e->props.handle();
    return kOfxStatOK;
}

// The handle is the address of the ParamSet inside the effect, so it lives exactly as long as the
// effect does.
OfxStatus GetParamSet(OfxImageEffectHandle h, OfxParamSetHandle* set) {
    Effect* e = AsEffect(h);
    if (!e) return kOfxStatErrBadHandle;
    if (!set) return kOfxStatErrValue;
    *set = reinterpret_cast<OfxParamSetHandle>(&e->params);
    return kOfxStatOK;
}

// A null name here gives kOfxStatErrValue. The clip keeps a pointer back to its effect, which
// ClipGetImage and ClipGetRegionOfDefinition use to reach the render and the regions.
OfxStatus ClipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* props) {
    Effect* e = AsEffect(h);
    if (!e) return kOfxStatErrBadHandle;
    if (!name) return kOfxStatErrValue;
    if (e->FindClip(name)) return kOfxStatErrExists;
    auto c = std::make_unique<Clip>();
    c->name = name;
    c->effect = e;
    c->props.SetS(kOfxPropType, kOfxTypeClip);
    c->props.SetS(kOfxPropName, name);
    if (props) *props = c->props.handle();
    e->clips.push_back(std::move(c));
    return kOfxStatOK;
}

// Either output pointer may be null.
OfxStatus ClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
    Effect* e = AsEffect(h);
    if (!e) return kOfxStatErrBadHandle;
    if (!name) return kOfxStatErrUnknown;
    Clip* c = e->FindClip(name);
    if (!c) return kOfxStatErrUnknown;
    if (clip) *clip = reinterpret_cast<OfxImageClipHandle>(c);
    if (props) *props = c->props.handle();
    return kOfxStatOK;
}

OfxStatus ClipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* props) {
    Clip* c = AsClip(h);
    if (!c) return kOfxStatErrBadHandle;
    if (!props) return kOfxStatErrValue;
    *props = c->props.handle();
    return kOfxStatOK;
}

// The time and region arguments are not used: the image always covers the whole buffer of the
// current render. The clip named by kOfxImageEffectSimpleSourceClipName gets the source buffer;
// any other clip gets the output buffer.
OfxStatus ClipGetImage(OfxImageClipHandle h, OfxTime, const OfxRectD*, OfxPropertySetHandle* image) {
    Clip* c = AsClip(h);
    if (!c) return kOfxStatErrBadHandle;
    if (!image) return kOfxStatErrValue;
    RenderContext* r = CurrentRender();
    // Images exist only while the host renders, on the thread it renders on.
    if (!r || r->effect != c->effect) return kOfxStatFailed;
    // The request's switches for bad calls are applied to the source only, except output_depth,
    // which changes the output's reported depth.
    const bool source = c->name == kOfxImageEffectSimpleSourceClipName;
    const RenderRequest& q = *r->request;
    if (source && q.null_source) return kOfxStatFailed;
    Buffer* b = source ? r->source : r->output;
    if (!b) return kOfxStatFailed;
    // The image's property set is allocated here and stays with the plug-in until ClipReleaseImage
    // deletes it; the host's image count rises by one for each.
    auto* img = new PropertySet;
    img->SetS(kOfxPropType, kOfxTypeImage);
    void* mem = source ? r->source_mem : r->output_mem;
    // OpenCL renders hand over the device buffer; otherwise the data pointer is the buffer's
    // origin, the pixel at x1, y1, which is not the start of memory when rows are stored going
    // down.
    img->SetP(kOfxImagePropData, source && q.null_data ? nullptr : mem ? mem : b->origin);
    // Bounds and region of definition are the same four values, the buffer's own pixel rectangle.
    const int bounds[4] = {b->bounds.x1, b->bounds.y1, b->bounds.x2, b->bounds.y2};
    for (int k = 0; k < 4; ++k) {
        img->SetI(kOfxImagePropBounds, bounds[k], k);
        img->SetI(kOfxImagePropRegionOfDefinition, bounds[k], k);
    }
    // Row bytes may be negative, matching Buffer::At stepping backwards from the origin.
    img->SetI(kOfxImagePropRowBytes, static_cast<int>(b->row_bytes));
    std::string depth = DepthName(b->depth), comps = ComponentsName(b->components);
    if (source && q.source_depth) depth = *q.source_depth;
    if (!source && q.output_depth) depth = *q.output_depth;
    if (source && q.source_components) comps = *q.source_components;
    img->SetS(kOfxImageEffectPropPixelDepth, depth);
    img->SetS(kOfxImageEffectPropComponents, comps);
    img->SetS(kOfxImageEffectPropPreMultiplication, q.premultiplication);
    img->SetD(kOfxImageEffectPropRenderScale, r->render_scale.x, 0);
    img->SetD(kOfxImageEffectPropRenderScale, r->render_scale.y, 1);
    img->SetD(kOfxImagePropPixelAspectRatio, 1.0);
    img->SetS(kOfxImagePropField, kOfxImageFieldNone);
    img->SetS(kOfxImagePropUniqueIdentifier, c->name);
    c->effect->host->images++;
    *image = img->handle();
    return kOfxStatOK;
}

// Only a property set typed as an image is accepted, so releasing a clip or instance property set
// fails with kOfxStatErrBadHandle.
OfxStatus ClipReleaseImage(OfxPropertySetHandle h) {
    PropertySet* img = AsProps(h);
    if (!img || img->GetS(kOfxPropType) != kOfxTypeImage) return kOfxStatErrBadHandle;
    RenderContext* r = CurrentRender();
    // The count drops only when a render is current on this thread, since the host is reached
    // through the render's effect.
    if (r && r->effect) r->effect->host->images--;
    img->tag = 0;
    delete img;
    return kOfxStatOK;
}

// The source clip answers the source region the instance was made with; every other clip answers
// the region the plug-in last gave. Both are read under rod_m because render threads update them.
OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime, OfxRectD* bounds) {
    Clip* c = AsClip(h);
    if (!c) return kOfxStatErrBadHandle;
    if (!bounds) return kOfxStatErrValue;
    std::lock_guard<std::mutex> lock(c->effect->rod_m);
    *bounds = c->name == kOfxImageEffectSimpleSourceClipName ? c->effect->source_rod : c->effect->output_rod;
    return kOfxStatOK;
}

// Always 0, so the plug-in is never asked to stop a render early.
int Abort(OfxImageEffectHandle) { return 0; }

// Image memory: the bytes, and a lock count that is only tracked, as the bytes never move after
// allocation.
struct Memory {
    uint32_t tag = kTagMemory;
    std::vector<uint8_t> bytes;
    int locks = 0;
};

// The effect handle is not used; the allocation adds to the same process count as the memory
// suite. A failed allocation gives kOfxStatErrMemory and leaves the count unchanged.
OfxStatus ImageMemoryAlloc(OfxImageEffectHandle, size_t n, OfxImageMemoryHandle* out) {
    if (!out) return kOfxStatErrValue;
    try {
        auto* m = new Memory;
        m->bytes.resize(n);
        g_memory++;
        *out = reinterpret_cast<OfxImageMemoryHandle>(m);
        return kOfxStatOK;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    }
}
Memory* AsMemory(OfxImageMemoryHandle h) {
    auto* m = reinterpret_cast<Memory*>(h);
    return m && m->tag == kTagMemory ? m : nullptr;
}
OfxStatus ImageMemoryFree(OfxImageMemoryHandle h) {
    Memory* m = AsMemory(h);
    if (!m) return kOfxStatErrBadHandle;
    m->tag = 0;
    delete m;
    g_memory--;
    return kOfxStatOK;
}
// Each lock returns the same pointer, so a block may be locked several times.
OfxStatus ImageMemoryLock(OfxImageMemoryHandle h, void** ptr) {
    Memory* m = AsMemory(h);
    if (!m) return kOfxStatErrBadHandle;
    if (!ptr) return kOfxStatErrValue;
    ++m->locks;
    *ptr = m->bytes.data();
    return kOfxStatOK;
}
// The count never goes below zero, so an extra unlock still succeeds.
OfxStatus ImageMemoryUnlock(OfxImageMemoryHandle h) {
    Memory* m = AsMemory(h);
    if (!m) return kOfxStatErrBadHandle;
    if (m->locks > 0) --m->locks;
    return kOfxStatOK;
}

// ---- memory ----

OfxStatus MemoryAlloc(void*, size_t n, void** out) {
    // A request for 0 bytes still allocates 1, so a non-null pointer comes back for the later free
    // to balance the count.
    if (!out) return kOfxStatErrValue;
    *out = std::malloc(n ? n : 1);
    if (!*out) return kOfxStatErrMemory;
    g_memory++;
    return kOfxStatOK;
}
// A null pointer is refused and leaves the count unchanged.
OfxStatus MemoryFree(void* p) {
    if (!p) return kOfxStatErrBadHandle;
    std::free(p);
    g_memory--;
    return kOfxStatOK;
}

// ---- threads ----

struct ThreadInfo {
    unsigned index = 0;
    bool spawned = false;
};
thread_local ThreadInfo t_thread;

}  // namespace

// A function-local static shared by every host in the process; 0 means the machine's core count.
unsigned& ThreadLimit() {
    static unsigned limit = 0;
    return limit;
}

namespace {

// A count of 0 runs nothing and succeeds; above 1024 is refused. The caller blocks until all
// threads finish. If a thread cannot be started, the ones already started are joined, having run
// the function, and kOfxStatFailed is returned.
OfxStatus MultiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
    if (!func) return kOfxStatErrValue;
    if (n == 0) return kOfxStatOK;
    if (n > 1024) return kOfxStatErrValue;
    RenderContext* render = CurrentRender();
    std::vector<std::thread> threads;
    try {
        for (unsigned k = 0; k < n; ++k) {
            // Each thread captures its own index and the caller's render by value.
            threads.emplace_back([=]() {
                t_thread = ThreadInfo{k, true};
                // Without this, clipGetImage on a spawned thread would find no render and fail,
                // and ParamGetValue would read at time 0.
                CurrentRender() = render;  // the spawned threads serve the same render
                func(k, n, arg);
            });
        }
    } catch (const std::system_error&) {
        for (auto& t : threads) t.join();
        return kOfxStatFailed;
    }
    for (auto& t : threads) t.join();
    return kOfxStatOK;
}
OfxStatus MultiThreadNumCPUs(unsigned int* n) {
    if (!n) return kOfxStatErrValue;
    const unsigned limit = ThreadLimit();
    *n = limit ? limit : std::max(1u, std::thread::hardware_concurrency());
    return kOfxStatOK;
}
OfxStatus MultiThreadIndex(unsigned int* i) {
    if (!i) return kOfxStatErrValue;
    *i = t_thread.index;
    return kOfxStatOK;
}
int MultiThreadIsSpawnedThread() { return t_thread.spawned ? 1 : 0; }

// Recursive, so the thread holding it may lock it again, as MutexCreate does for its lock_count.
struct Mutex {
    std::recursive_mutex m;
};
// The new mutex is locked lock_count times on the creating thread, which must unlock it as many
// times; a count of 0 or less leaves it unlocked.
OfxStatus MutexCreate(OfxMutexHandle* out, int lock_count) {
    if (!out) return kOfxStatErrValue;
    auto* m = new Mutex;
    for (int k = 0; k < lock_count; ++k) m->m.lock();
    g_mutexes++;
    *out = reinterpret_cast<OfxMutexHandle>(m);
    return kOfxStatOK;
}
OfxStatus MutexDestroy(const OfxMutexHandle h) {
    if (!h) return kOfxStatErrBadHandle;
    delete reinterpret_cast<Mutex*>(h);
    g_mutexes--;
    return kOfxStatOK;
}
OfxStatus MutexLock(const OfxMutexHandle h) {
    if (!h) return kOfxStatErrBadHandle;
    reinterpret_cast<Mutex*>(h)->m.lock();
    return kOfxStatOK;
}
OfxStatus MutexUnLock(const OfxMutexHandle h) {
    if (!h) return kOfxStatErrBadHandle;
    reinterpret_cast<Mutex*>(h)->m.unlock();
    return kOfxStatOK;
}
OfxStatus MutexTryLock(const OfxMutexHandle h) {
    if (!h) return kOfxStatErrBadHandle;
    return reinterpret_cast<Mutex*>(h)->m.try_lock() ? kOfxStatOK : kOfxStatFailed;
}

// ---- messages ----

OfxStatus Record(void* handle, const char* type, const char* id, const char* format, va_list ap) {
    // The text is formatted into a fixed buffer, so a longer message is cut to 2047 characters.
    if (!format) return kOfxStatErrValue;
    char buf[2048];
    std::vsnprintf(buf, sizeof(buf), format, ap);
    Effect* e = AsEffect(static_cast<OfxImageEffectHandle>(handle));
    // A handle that is not an effect still succeeds, but nothing is recorded.
    if (!e) return kOfxStatOK;  // a message without an effect goes nowhere
    // Guarded by the host's mutex because render threads may send messages at the same time; null
    // type or id are stored as empty strings.
    std::lock_guard<std::mutex> lock(e->host->m);
    e->host->messages.push_back(Message{type ? type : "", id ? id : "", buf});
    return kOfxStatOK;
}
// Serves as the V1 message function and as both message and setPersistentMessage in V2, so
// persistent messages are recorded like any other.
OfxStatus MessageFn(void* handle, const char* type, const char* id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const OfxStatus st = Record(handle, type, id, format, ap);
    va_end(ap);
    return st;
}
// Persistent messages are never kept apart, so there is nothing to clear.
OfxStatus ClearPersistent(void*) { return kOfxStatOK; }

}  // namespace

// Null on a thread with no render; returned by reference so the renderer and MultiThread can set
// it for their thread.
RenderContext*& CurrentRender() {
    thread_local RenderContext* r = nullptr;
    return r;
}

// The tables are filled by position, so each list must follow the field order of its suite struct
// in the OpenFX headers.
const OfxPropertySuiteV1 kPropertySuite = {
    PropSetPointer,  PropSetString,  PropSetDouble,  PropSetInt,    PropSetPointerN, PropSetStringN,
    PropSetDoubleN,  PropSetIntN,    PropGetPointer, PropGetString, PropGetDouble,   PropGetInt,
    PropGetPointerN, PropGetStringN, PropGetDoubleN, PropGetIntN,   PropReset,       PropGetDimension,
};

const OfxParameterSuiteV1 kParameterSuite = {
    ParamDefine,         ParamGetHandle,     ParamSetGetPropertySet, ParamGetPropertySet, ParamGetValue,
    ParamGetValueAtTime, ParamGetDerivative, ParamGetIntegral,       ParamSetValue,       ParamSetValueAtTime,
    ParamGetNumKeys,     ParamGetKeyTime,    ParamGetKeyIndex,       ParamDeleteKey,      ParamDeleteAllKeys,
    ParamCopy,           ParamEditBegin,     ParamEditEnd,
};

const OfxImageEffectSuiteV1 kImageEffectSuite = {
    GetPropertySet,
    GetParamSet,
    ClipDefine,
    ClipGetHandle,
    ClipGetPropertySet,
    ClipGetImage,
    ClipReleaseImage,
    ClipGetRegionOfDefinition,
    Abort,
    ImageMemoryAlloc,
    ImageMemoryFree,
    ImageMemoryLock,
    ImageMemoryUnlock,
};

const OfxMemorySuiteV1 kMemorySuite = {MemoryAlloc, MemoryFree};

// Thread functions first, then the mutex functions, in the order the multi-thread suite declares
// them.
const OfxMultiThreadSuiteV1 kMultiThreadSuite = {
    MultiThread, MultiThreadNumCPUs, MultiThreadIndex, MultiThreadIsSpawnedThread, MutexCreate, MutexDestroy,
    MutexLock,   MutexUnLock,        MutexTryLock,
};

const OfxMessageSuiteV1 kMessageSuite = {MessageFn};
const OfxMessageSuiteV2 kMessageSuite2 = {MessageFn, MessageFn, ClearPersistent};

}  // namespace ztofx
