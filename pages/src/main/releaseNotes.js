// What the what's-new overlay tells about a version, in both languages.
export const RELEASE_NOTES = {
  '0.7.6': {
    title: { en: 'Smoother AI popup', vi: 'Popup AI mượt hơn' },
    points: {
      en: [
        'The AI popup keeps your selected action and input when you move the window or reopen it — no more losing your place.',
        "It now picks up newly copied text on its own while it's open, without re-pressing the hotkey.",
      ],
      vi: [
        'Popup AI giữ nguyên thao tác và nội dung đang chọn khi bạn di chuyển cửa sổ hoặc mở lại — không còn mất thao tác đang làm.',
        'Tự nhận nội dung vừa copy khi popup đang mở, không cần bấm lại phím tắt.',
      ],
    },
  },
  '0.7.5': {
    title: { en: 'Faster & more secure', vi: 'Nhanh hơn & an toàn hơn' },
    points: {
      en: [
        'Hardened security: the sync connection no longer carries your token in the URL, and the app now runs under a strict content policy.',
        'The clipboard history picker (Cmd+Shift+V) now works reliably.',
        'Lighter on the network and snappier overall.',
      ],
      vi: [
        'Tăng cường bảo mật: kết nối đồng bộ không còn để token trong URL, và app chạy dưới chính sách nội dung nghiêm ngặt.',
        'Bảng lịch sử clipboard (Cmd+Shift+V) giờ hoạt động ổn định.',
        'Nhẹ mạng hơn và phản hồi nhanh hơn.',
      ],
    },
  },
  '0.7.4': {
    title: { en: 'More reliable sync', vi: 'Đồng bộ ổn định hơn' },
    points: {
      en: [
        'Sync now recovers automatically after sleep, network changes, or being left running for a long time — no more re-logging in.',
        "Manual sync (Alt+S) works even when the window is closed; it reconnects on its own if needed.",
        'Fixed the false "session expired" prompt that appeared on a brief network drop.',
      ],
      vi: [
        'Đồng bộ giờ tự phục hồi sau khi máy ngủ, đổi mạng hoặc để app chạy lâu — không phải đăng nhập lại nữa.',
        'Đồng bộ thủ công (Alt+S) hoạt động cả khi không mở cửa sổ app; tự kết nối lại khi cần.',
        'Sửa lỗi báo "hết phiên, đăng nhập lại" sai khi chỉ rớt mạng tạm thời.',
      ],
    },
  },
  '0.7.0': {
    title: { en: 'Automatic updates', vi: 'Tự động cập nhật' },
    points: {
      en: [
        'Quillane now updates itself — when a new version is ready, an Update button appears at the top. One click installs it.',
        "After updating, this screen shows you what's new.",
        'Faster, more reliable clipboard sync.',
      ],
      vi: [
        'Quillane giờ tự cập nhật — khi có phiên bản mới, nút Cập nhật sẽ hiện ở phía trên. Một cú nhấp là xong.',
        'Sau khi cập nhật, màn hình này sẽ cho bạn biết có gì mới.',
        'Đồng bộ clipboard nhanh và ổn định hơn.',
      ],
    },
  },
};
