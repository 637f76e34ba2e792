import QtQuick

// A floating-point value with a field in the locale's number format and
// arrows that move it by `step` within `from`…`to`. The range binds the
// arrows only: a typed number goes out as parsed, in range or not.
StepperLine {
    id: stepper
    property real value
    property real from: 0
    property real to: 100
    property real step: 1
    // Each change of the value: the owner applies it.
    signal edited(real value)

    shown: format(value)
    canStepUp: value < to
    canStepDown: value > from
    onTyped: function (text) {
        let parsed
        try { parsed = Number.fromLocaleString(Qt.locale(), text.trim()) } catch (e) { return }
        if (isFinite(parsed)) edited(parsed)
    }
    onStepped: function (direction) {
        const next = Math.min(to, Math.max(from, value + direction * step))
        if (next !== value) edited(next)
    }

    // Up to three decimals, without trailing zeros.
    function format(x) {
        if (!isFinite(x)) return ""
        const rounded = Math.round(x * 1000) / 1000
        let decimals = 0
        while (decimals < 3 && Math.abs(rounded * Math.pow(10, decimals) - Math.round(rounded * Math.pow(10, decimals))) > 1e-9) decimals++
        return rounded.toLocaleString(Qt.locale(), 'f', decimals)
    }
}
