import QtQuick

// A whole-number value with a field in the locale's integer format and
// arrows that move it by 1 within `from`…`to`. The range binds the arrows
// only: a typed number goes out as parsed, and the owner judges whether it
// is whole and fits. Numbers are carried as JavaScript numbers, not 32-bit
// integers, so none is wrapped on its way.
StepperLine {
    id: stepper
    property real value
    property real from: 0
    property real to: 100
    signal edited(real value)

    shown: value.toLocaleString(Qt.locale(), 'f', 0)
    canStepUp: value < to
    canStepDown: value > from
    onTyped: function (text) {
        let parsed
        try { parsed = Number.fromLocaleString(Qt.locale(), text.trim()) } catch (e) { return }
        if (isFinite(parsed)) edited(parsed)
    }
    onStepped: function (direction) {
        const next = Math.min(to, Math.max(from, value + direction))
        if (next !== value) edited(next)
    }
}
