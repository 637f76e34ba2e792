import QtQuick

// A time of day as "HH:MM" with arrows that move it by an hour. `minutes`
// is the minute of the day shown; a change comes back through `edited`.
StepperLine {
    id: field
    property int minutes: 0
    signal edited(int minutes)

    function pad(n) { return (n < 10 ? "0" : "") + n }
    shown: pad(Math.floor(minutes / 60)) + ":" + pad(minutes % 60)
    onTyped: function (text) {
        const match = /^\s*(\d{1,2}):(\d{2})\s*$/.exec(text)
        if (!match) return
        const h = parseInt(match[1], 10)
        const m = parseInt(match[2], 10)
        if (h < 24 && m < 60) edited(h * 60 + m)
    }
    onStepped: function (direction) { edited((minutes + direction * 60 + 1440) % 1440) }
}
